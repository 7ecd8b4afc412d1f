/*
 * Checks the JSON form of the instance registry in both directions, together with the helpers that
 * remove nodes, walk the registry and shorten identifiers. Reading is lenient in form and strict
 * in content, while writing gives one fixed layout. Accepted texts are compared with registries
 * built by the two instance helpers, and refused ones by an error pair: what was expected and why
 * it failed. Several write tests feed their output back to the reader, so a change to one side
 * usually needs the matching change on the other.
 */
#include "zor/net/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor::net {
namespace {

using Expected = RegistryReadError::Expected;
using store::JsonReadError;

// Sets just the three fields an instance must have. The rest keep their defaults, so comparing a
// parsed instance with this one shows that a missing or null optional field reads as unset.
Instance minimal_instance(std::string node) {
  Instance instance;
  instance.node = std::move(node);
  instance.status = Status::Dormant;
  instance.epoch = 7;
  return instance;
}

// Gives all nine fields a value other than the default, so a field lost in reading or writing
// makes the comparison fail.
Instance full_instance() {
  Instance instance;
  instance.node = "n1";
  instance.status = Status::Offline;
  // The largest unsigned 64-bit value. It must survive exactly, which a detour through a double
  // would not allow; one more, 18446744073709551616, is among the refused texts.
  instance.epoch = 18446744073709551615u;
  instance.resources = "gpu";
  instance.last_active_ms = 1700000000000;
  instance.shell_adapters = {"bash", "pwsh"};
  instance.node_label = "HOST-1";
  instance.machine_id = "m1";
  instance.endpoint_type = "desk";
  return instance;
}

// A record may be an object or an array of its fields in declared order, and an instance array may
// stop after its third field. A status may be a name or an object holding that name with a null
// value. Undeclared keys are skipped even when repeated, and a repeated key in a map keeps its
// last value.
TEST(RegistryReadTest, AcceptsTheFormsTheReadingRulesAllow) {
  SubnetRegistry full;
  full.by_id["a"] = {full_instance()};

  SubnetRegistry minimal;
  minimal.by_id["a"] = {minimal_instance("n1")};

  SubnetRegistry labelled;
  // Serves two cases: the array form, and the repeated map key, where the first entry with label
  // "old" and epoch 1 must leave no trace.
  labelled.node_labels["n1"] = NodeLabel{"HOST-1", 3};

  const struct {
    const char* name;
    std::string text;
    SubnetRegistry want;
  } cases[] = {
      {"empty object", "{}", {}},
      {"empty maps", R"({"by_id": {}, "node_labels": {}})", {}},
      {"white space around", " \t\r\n{}\n ", {}},
      {"empty array form", "[]", {}},
      {"minimal instance", R"({"by_id": {"a": [{"node": "n1", "status": "Dormant", "epoch": 7}]}})",
       minimal},
      {"every field",
       R"({"by_id": {"a": [{"node": "n1", "status": "Offline", "epoch": 18446744073709551615,
           "resources": "gpu", "last_active_ms": 1700000000000, "shell_adapters": ["bash", "pwsh"],
           "node_label": "HOST-1", "machine_id": "m1", "endpoint_type": "desk"}]}})",
       full},
      {"nulls for optional fields",
       R"({"by_id": {"a": [{"node": "n1", "status": "Dormant", "epoch": 7, "resources": null,
           "last_active_ms": null, "node_label": null, "machine_id": null,
           "endpoint_type": null}]}})",
       minimal},
      {"status as an object with a null value",
       R"({"by_id": {"a": [{"node": "n1", "status": {"Dormant": null}, "epoch": 7}]}})", minimal},
      {"undeclared keys skipped, even repeated",
       R"({"x": 1, "by_id": {"a": [{"node": "n1", "zz": [], "zz": {}, "status": "Dormant",
           "epoch": 7}]}, "x": 2})",
       minimal},
      {"instance as an array of its first three fields",
       R"({"by_id": {"a": [["n1", "Dormant", 7]]}})", minimal},
      {"instance as an array of all nine fields",
       R"({"by_id": {"a": [["n1", "Offline", 18446744073709551615, "gpu", 1700000000000,
           ["bash", "pwsh"], "HOST-1", "m1", "desk"]]}})",
       full},
      {"registry and label as arrays", R"([{}, {"n1": ["HOST-1", 3]}])", labelled},
      {"repeated map key keeps its last value",
       R"({"node_labels": {"n1": {"label": "old", "epoch": 1}, "n1": {"label": "HOST-1",
           "epoch": 3}}})",
       labelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_subnet_registry(c.text);
    // Stops the test at the first refused text and prints the reader's reason, because there is no
    // value to compare.
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    EXPECT_EQ(*read, c.want);
  }
}

// Declared keys may not repeat, unlike map keys and undeclared ones. Null is accepted for optional
// fields but not for epoch or shell_adapters, although shell_adapters may be left out.
TEST(RegistryReadTest, RefusesViolationsWithTheExpectedThingNamed) {
  const struct {
    const char* name;
    std::string text;
    // Names the innermost thing being read, so a bad status inside an instance gives kStatus and
    // not kInstance. Instance and label arrays of the wrong length have their own values, whereas
    // an overlong registry array gives plain kSubnetRegistry.
    Expected expected;
    // An epoch must be written as a plain unsigned integer: -1, -0, 1.0 and a number above 64 bits
    // all count as the wrong type, not as a syntax error. Text after the top-level value is a
    // syntax error.
    JsonReadError cause;
  } cases[] = {
      {"not json", "{", Expected::kSubnetRegistry, JsonReadError::kSyntax},
      {"text after the value", "{} x", Expected::kSubnetRegistry, JsonReadError::kSyntax},
      {"byte-order mark", "\xEF\xBB\xBF{}", Expected::kSubnetRegistry,
       JsonReadError::kByteOrderMark},
      {"top level not a record", "\"by_id\"", Expected::kSubnetRegistry, JsonReadError::kWrongType},
      {"declared top-level key twice", R"({"by_id": {}, "by_id": {}})", Expected::kSubnetRegistry,
       JsonReadError::kDuplicateKey},
      {"registry array too long", "[{}, {}, {}]", Expected::kSubnetRegistry,
       JsonReadError::kWrongLength},
      {"by_id not an object", R"({"by_id": []})", Expected::kSubnetRegistry,
       JsonReadError::kWrongType},
      {"instance list not an array", R"({"by_id": {"a": {}}})", Expected::kSubnetRegistry,
       JsonReadError::kWrongType},
      {"status in lower case",
       R"({"by_id": {"a": [{"node": "n", "status": "active", "epoch": 1}]}})", Expected::kStatus,
       JsonReadError::kWrongType},
      {"status object with a value",
       R"({"by_id": {"a": [{"node": "n", "status": {"Active": 1}, "epoch": 1}]}})",
       Expected::kStatus, JsonReadError::kWrongType},
      {"status object with two keys",
       R"({"by_id": {"a": [{"node": "n", "status": {"Active": null, "Offline": null},
           "epoch": 1}]}})",
       Expected::kStatus, JsonReadError::kWrongType},
      {"status as a number", R"({"by_id": {"a": [{"node": "n", "status": 0, "epoch": 1}]}})",
       Expected::kStatus, JsonReadError::kWrongType},
      {"node missing", R"({"by_id": {"a": [{"status": "Active", "epoch": 1}]}})",
       Expected::kInstance, JsonReadError::kMissingKey},
      {"declared instance key twice",
       R"({"by_id": {"a": [{"node": "n", "node": "n", "status": "Active", "epoch": 1}]}})",
       Expected::kInstance, JsonReadError::kDuplicateKey},
      {"null epoch", R"({"by_id": {"a": [{"node": "n", "status": "Active", "epoch": null}]}})",
       Expected::kInstance, JsonReadError::kWrongType},
      {"negative epoch", R"({"by_id": {"a": [{"node": "n", "status": "Active", "epoch": -1}]}})",
       Expected::kInstance, JsonReadError::kWrongType},
      {"epoch minus zero", R"({"by_id": {"a": [{"node": "n", "status": "Active", "epoch": -0}]}})",
       Expected::kInstance, JsonReadError::kWrongType},
      {"fractional epoch", R"({"by_id": {"a": [{"node": "n", "status": "Active", "epoch": 1.0}]}})",
       Expected::kInstance, JsonReadError::kWrongType},
      {"epoch above 64 bits",
       R"({"by_id": {"a": [{"node": "n", "status": "Active", "epoch": 18446744073709551616}]}})",
       Expected::kInstance, JsonReadError::kWrongType},
      {"null shell_adapters",
       R"({"by_id": {"a": [{"node": "n", "status": "Active", "epoch": 1,
           "shell_adapters": null}]}})",
       Expected::kInstance, JsonReadError::kWrongType},
      {"instance array of ten", R"({"by_id": {"a": [["n", "Active", 1, null, null, [], null,
           null, null, null]]}})",
       Expected::kInstanceElements, JsonReadError::kWrongLength},
      {"instance array without epoch", R"({"by_id": {"a": [["n", "Active"]]}})",
       Expected::kInstanceElements, JsonReadError::kWrongLength},
      {"label without epoch", R"({"node_labels": {"n": {"label": "L"}}})", Expected::kNodeLabel,
       JsonReadError::kMissingKey},
      {"label array of three", R"({"node_labels": {"n": ["L", 1, 2]}})",
       Expected::kNodeLabelElements, JsonReadError::kWrongLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_subnet_registry(c.text);
    // A text that is wrongly accepted has no error to read, so the test must stop here.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().expected, c.expected);
    EXPECT_EQ(read.error().cause, c.cause);
  }
}

// The cause is the same in every row, so only the middle of the message changes. The element forms
// state the full field count, 9 and 2, even though an instance array with three fields is
// accepted.
TEST(RegistryReadTest, ErrorTextsNameWhatWasExpected) {
  const struct {
    Expected expected;
    const char* text;
  } cases[] = {
      {Expected::kSubnetRegistry,
       "instance registry: expected struct SubnetRegistry: json key given twice"},
      {Expected::kInstance, "instance registry: expected struct Instance: json key given twice"},
      {Expected::kInstanceElements,
       "instance registry: expected struct Instance with 9 elements: json key given twice"},
      {Expected::kNodeLabel, "instance registry: expected struct NodeLabel: json key given twice"},
      {Expected::kNodeLabelElements,
       "instance registry: expected struct NodeLabel with 2 elements: json key given twice"},
      {Expected::kStatus, "instance registry: expected variant identifier: json key given twice"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(RegistryReadError{c.expected, JsonReadError::kDuplicateKey}), c.text);
  }
}

// Keys go in as b then a, and n2 then n1, but come out sorted, so the output does not depend on
// insertion order. Fields follow their declared order. The minimal instance shows that unset
// fields, including an empty shell_adapters, are left out and not written as null or [].
TEST(RegistryWriteTest, WritesThePrettyFormWithAbsentFieldsLeftOut) {
  SubnetRegistry registry;
  registry.by_id["b"] = {full_instance()};
  registry.by_id["a"] = {minimal_instance("n2")};
  registry.node_labels["n2"] = NodeLabel{"L2", 4};
  registry.node_labels["n1"] = NodeLabel{"L1", 3};

  const auto text = write_subnet_registry(registry);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"by_id\": {\n"
            "    \"a\": [\n"
            "      {\n"
            "        \"node\": \"n2\",\n"
            "        \"status\": \"Dormant\",\n"
            "        \"epoch\": 7\n"
            "      }\n"
            "    ],\n"
            "    \"b\": [\n"
            "      {\n"
            "        \"node\": \"n1\",\n"
            "        \"status\": \"Offline\",\n"
            "        \"epoch\": 18446744073709551615,\n"
            "        \"resources\": \"gpu\",\n"
            "        \"last_active_ms\": 1700000000000,\n"
            "        \"shell_adapters\": [\n"
            "          \"bash\",\n"
            "          \"pwsh\"\n"
            "        ],\n"
            "        \"node_label\": \"HOST-1\",\n"
            "        \"machine_id\": \"m1\",\n"
            "        \"endpoint_type\": \"desk\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"node_labels\": {\n"
            "    \"n1\": {\n"
            "      \"label\": \"L1\",\n"
            "      \"epoch\": 3\n"
            "    },\n"
            "    \"n2\": {\n"
            "      \"label\": \"L2\",\n"
            "      \"epoch\": 4\n"
            "    }\n"
            "  }\n"
            "}");
  // Reading the text back shows that leaving fields out loses nothing and that the largest epoch
  // keeps all its digits.
  const auto read_back = read_subnet_registry(*text);
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(*read_back, registry);
}

TEST(RegistryWriteTest, EmptyRegistryAndStatusNames) {
  // Unlike unset instance fields, the two top-level maps are written even when empty. Comparing
  // the result directly with a string also fails if the write returned an error.
  EXPECT_EQ(write_subnet_registry({}), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");

  const struct {
    Status status;
    const char* name;
  } cases[] = {{Status::Active, "Active"},
               {Status::Dormant, "Dormant"},
               {Status::Suspended, "Suspended"},
               {Status::Offline, "Offline"}};
  // Each status goes through text and back, so a name that the writer and reader spell differently
  // is caught by the second check, and one that both misspell by the first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubnetRegistry registry;
    Instance instance = minimal_instance("n");
    instance.status = c.status;
    registry.by_id["k"] = {instance};
    const auto text = write_subnet_registry(registry);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find(std::string("\"status\": \"") + c.name + "\""), std::string::npos);
    EXPECT_EQ(read_subnet_registry(*text), registry);
  }
}

// Reading keeps nothing of undeclared keys, so extra and note disappear from the file on the next
// write. The empty shell_adapters array goes too, since it reads the same as an absent one.
TEST(RegistryWriteTest, KeysNotDeclaredAreGoneAfterWritingBack) {
  const auto read = read_subnet_registry(
      R"({"extra": true, "by_id": {"a": [{"node": "n", "status": "Active", "epoch": 1,
          "shell_adapters": [], "note": "x"}]}})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(write_subnet_registry(*read),
            "{\n  \"by_id\": {\n    \"a\": [\n      {\n        \"node\": \"n\",\n"
            "        \"status\": \"Active\",\n        \"epoch\": 1\n      }\n    ]\n  },\n"
            "  \"node_labels\": {}\n}");
}

TEST(RegistryWriteTest, RefusesTextThatIsNotUtf8) {
  SubnetRegistry registry;
  // The byte 0xFF never occurs in valid UTF-8. A single bad string refuses the whole registry, and
  // the caller gets an error instead of partial text.
  registry.by_id["a"] = {minimal_instance("\xFF")};
  EXPECT_EQ(write_subnet_registry(registry), std::unexpected(store::JsonWriteError::kInvalidUtf8));
}

// The result counts removed instances, not nodes or keys: old under a, old under b and other under
// d make 3. Key b goes because it became empty, and c because it already was. Instances that stay
// keep their key.
TEST(RemoveNodesTest, RemovesEveryInstanceOfTheNodesAndEmptiedKeys) {
  SubnetRegistry registry;
  registry.by_id["a"] = {minimal_instance("old"), minimal_instance("keep")};
  registry.by_id["b"] = {minimal_instance("old")};
  registry.by_id["c"] = {};
  registry.by_id["d"] = {minimal_instance("other"), minimal_instance("keep2")};
  registry.node_labels["old"] = NodeLabel{"L", 1};
  // Copied before the call because the labels must come through unchanged: removing a node's
  // instances leaves its entry in node_labels.
  const SubnetRegistry before = registry;

  const std::vector<std::string> nodes{"old", "other"};
  EXPECT_EQ(registry.remove_nodes(nodes), 3u);

  SubnetRegistry want;
  want.by_id["a"] = {minimal_instance("keep")};
  want.by_id["d"] = {minimal_instance("keep2")};
  want.node_labels = before.node_labels;
  EXPECT_EQ(registry, want);
}

TEST(RemoveNodesTest, MatchingNothingStillDropsKeysThatWereEmpty) {
  SubnetRegistry registry;
  registry.by_id["a"] = {minimal_instance("n1")};
  registry.by_id["empty"] = {};

  // Node names are compared exactly, so a different case or a trailing space does not match n1.
  const std::vector<std::string> nodes{"N1", "n1 "};
  // Zero means no instance was removed, not that the registry is unchanged: the key with the empty
  // list is gone afterwards.
  EXPECT_EQ(registry.remove_nodes(nodes), 0u);
  EXPECT_EQ(registry_ids(registry), std::vector<std::string>{"a"});
}

// Bytes compare as unsigned values: B is 0x42, b is 0x62 and the accented letter starts with 0xC3,
// so it comes last. As signed values 0xC3 would be negative and come first.
TEST(RegistryWalkTest, IdsAscendByBytesAndAbsentKeysHaveNoInstances) {
  SubnetRegistry registry;
  registry.by_id["\xC3\xA9"] = {minimal_instance("n3")};
  registry.by_id["b"] = {minimal_instance("n1"), minimal_instance("n2")};
  // A key with an empty list is still listed; only remove_nodes drops such keys.
  registry.by_id["B"] = {};

  EXPECT_EQ(registry_ids(registry), (std::vector<std::string>{"B", "b", "\xC3\xA9"}));
  // Instances come back in stored order, and an absent key gives an empty range, so a caller needs
  // no separate check for the key.
  const auto instances = instances_of(registry, "b");
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances[0].node, "n1");
  EXPECT_EQ(instances[1].node, "n2");
  EXPECT_TRUE(instances_of(registry, "missing").empty());
}

// Counts characters, not bytes. The multi-byte case starts with characters of 2, 3 and 4 bytes, so
// five letters follow and the result is 14 bytes long. A byte that is not part of a complete
// sequence counts as one character: after abcdefg the cut sequence adds only 0xE2, and 0x80 is
// dropped.
TEST(ShortIdTest, TakesTheFirstEightCharacters) {
  const struct {
    const char* name;
    // A std::string and not a C string, because some rows join two literals: written as one, a
    // letter after \xFF or \x80 would be read as more hexadecimal digits.
    std::string text;
    std::string want;
  } cases[] = {
      {"node identifier", std::string(56, 'f').insert(0, "0123abcd"), "0123abcd"},
      {"shorter text whole", "abc", "abc"},
      {"empty", "", ""},
      {"exactly eight", "12345678", "12345678"},
      {"multi-byte characters counted as characters",
       std::string("\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80") + "abcdefg",
       std::string("\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80") + "abcde"},
      {"stray bytes count alone", std::string("\x80\xFF") + "abcdefg",
       std::string("\x80\xFF") + "abcdef"},
      {"cut multi-byte sequence at the end", "abcdefg\xE2\x80", "abcdefg\xE2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(short_id(c.text), c.want);
  }
}

}  // namespace
}  // namespace zor::net
