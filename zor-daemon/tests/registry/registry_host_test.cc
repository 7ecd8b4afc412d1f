/*
 * Tests the repair that runs when a machine listed in a subnet's registry file comes back with a
 * new node key. Its old nodes are taken out of the registry, tombstoned in the roster, added to an
 * eviction list beside the registry and reported on stderr. The fixture holds the state a repair
 * works on: a temporary registry folder, a roster, a stepping clock and the rename functions. A
 * test writes the registry first, then runs the repair, then compares the returned entries, the
 * captured lines and the bytes left in the folder. The last tests cover the path helpers and the
 * millisecond clock on their own.
 */
#include "zor/daemon/registry/registry_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/capture.h"
#include "zor/testkit/temp_dir.h"

namespace zor::daemon {
namespace {

using net::Instance;
using net::SubnetRegistry;
using net::pairing::JoinerIntro;
using testkit::file_names;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// The first characters differ, so the shortened forms in the printed lines can be told apart. The
// byte order kOld1, kOld2, kOther is what the expected eviction lists rely on.
const std::string kNew(64, 'e');
const std::string kOld1(64, '1');
const std::string kOld2(64, '2');
const std::string kOther(64, '9');
const JoinerIntro kIntro{.label = "HOST-1", .machine_id = "machine-1234567890"};

// An absent label or machine_id (nullopt) is a different case from an empty one: the table of
// evictions below expects a match on an empty label but not on a missing one.
Instance instance(std::string node, std::optional<std::string> label,
                  std::optional<std::string> machine_id) {
  Instance out;
  out.node = std::move(node);
  out.epoch = 3;
  out.node_label = std::move(label);
  out.machine_id = std::move(machine_id);
  return out;
}

// Matches kIntro in both label and machine_id, so a repair for kIntro evicts it unless `node` is
// kNew itself.
Instance of_joiners_machine(std::string node) {
  return instance(std::move(node), kIntro.label, kIntro.machine_id);
}

SubnetRegistry registry_of(decltype(SubnetRegistry::by_id) by_id,
                           decltype(SubnetRegistry::node_labels) node_labels = {}) {
  SubnetRegistry registry;
  registry.by_id = std::move(by_id);
  registry.node_labels = std::move(node_labels);
  return registry;
}

// EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be used in a
// function that returns one. A failure is recorded and the text is then empty.
std::string registry_text(const SubnetRegistry& registry) {
  auto text = net::write_subnet_registry(registry);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The exact bytes expected of the eviction list: one node per line, indented by two spaces, no
// newline at the end. The nodes are not sorted here, so callers pass them in the expected order.
std::string eviction_list_text(const std::vector<std::string>& nodes) {
  std::string text = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    text += i == 0 ? "\n" : ",\n";
    text += "  \"" + nodes[i] + "\"";
  }
  return text + "\n]";
}

// Counts newlines, so a last line without one would not be counted.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class RepairTest : public ::testing::Test {
 protected:
  // The body runs after the members are initialised, so registry_dir_ is already set. The folder
  // starts out empty; a test that needs a registry writes it itself.
  RepairTest() { std::filesystem::create_directory(registry_dir_); }

  // Stderr is captured only around the call. lines_ is replaced on each call and holds the last
  // repair's output, while roster_ and the clock carry over from one call to the next.
  std::vector<RekeyedMachine> repair(std::string_view subnet = "s",
                                     const JoinerIntro& intro = kIntro) {
    testing::StderrCapture capture;
    auto result = repair_rekeyed_machine(roster_, subnet, kNew, intro, registry_dir_, hooks_);
    lines_ = capture.finish();
    return result;
  }

  void write_registry(const SubnetRegistry& registry) {
    write_file(registry_dir_ / "s.json", registry_text(registry));
  }

  TempDir dir_;
  // Built from dir_, which therefore has to be declared before it.
  const std::filesystem::path registry_dir_ = dir_ / "registry";
  store::RosterStore roster_;
  std::uint64_t clock_ms_ = 1000;
  // Each reading of the clock is one higher than the one before (1000, 1001, ...), so a
  // tombstone's stamp shows which reading it came from. Renames are real until a test replaces
  // rename_ops.
  RepairHooks hooks_{.now_ms = [this] { return clock_ms_++; },
                     .rename_ops = store::RenameOps::system()};
  std::string lines_;
};

TEST_F(RepairTest, NoRegistryFileRepairsNothing) {
  EXPECT_TRUE(repair().empty());
  EXPECT_EQ(lines_, "");
  EXPECT_TRUE(roster_.tombstones.empty());
  EXPECT_TRUE(file_names(registry_dir_).empty());
}

TEST_F(RepairTest, RegistryThatDoesNotReadRepairsNothing) {
  // A valid registry behind a UTF-8 byte order mark. The other texts are JSON that is cut off,
  // JSON with an array where by_id needs an object, and a byte that cannot occur in UTF-8.
  const std::string bom_file = "\xEF\xBB\xBF" + registry_text({});
  const std::string texts[] = {"{", "{\"by_id\": []}", bom_file, "\xFF"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    write_file(registry_dir_ / "s.json", text);
    EXPECT_TRUE(repair().empty());
    EXPECT_EQ(lines_, "");
    EXPECT_TRUE(roster_.tombstones.empty());
    // An unreadable registry stays where it is with its bytes unchanged; unlike a damaged eviction
    // list it is not moved aside.
    EXPECT_EQ(file_names(registry_dir_), std::vector<std::string>{"s.json"});
    EXPECT_EQ(read_file(registry_dir_ / "s.json"), text);
  }
}

TEST_F(RepairTest, EvictsOnlyOtherNodesOfTheSameLabelAndMachine) {
  const JoinerIntro unlabelled{.label = "", .machine_id = kIntro.machine_id};
  const struct {
    const char* name;
    JoinerIntro intro;
    SubnetRegistry before;
    // Each node once, in the order the by_id keys are walked, not the order written here. In the
    // case with two old nodes, "a" comes first and gives kOld2; "b" then adds kOld1, and its kOld2
    // is already listed.
    std::vector<std::string> evicted;
    // Keys left without instances are dropped, including one that was empty before, such as "z".
    // node_labels are kept, even the entry of an evicted node.
    SubnetRegistry after;  // written back only when something was evicted
  } cases[] = {
      {"the joiner's own node", kIntro, registry_of({{"a", {of_joiners_machine(kNew)}}}), {}, {}},
      {"no node_label, even for an empty intro label",
       unlabelled,
       registry_of({{"a", {instance(kOld1, std::nullopt, kIntro.machine_id)}}}),
       {},
       {}},
      {"no machine_id",
       kIntro,
       registry_of({{"a", {instance(kOld1, kIntro.label, std::nullopt)}}}),
       {},
       {}},
      {"label differs in case",
       kIntro,
       registry_of({{"a", {instance(kOld1, "host-1", kIntro.machine_id)}}}),
       {},
       {}},
      {"machine identifier differs",
       kIntro,
       registry_of({{"a", {instance(kOld1, kIntro.label, "machine-12345678901")}}}),
       {},
       {}},
      {"empty label present and presented",
       unlabelled,
       registry_of({{"a", {instance(kOld1, "", kIntro.machine_id)}}}),
       {kOld1},
       {}},
      {"one old node under two keys",
       kIntro,
       registry_of({{"a", {of_joiners_machine(kOld1)}},
                    {"b", {of_joiners_machine(kOld1), instance(kOther, "OTHER", "m-2")}}}),
       {kOld1},
       registry_of({{"b", {instance(kOther, "OTHER", "m-2")}}})},
      {"two old nodes in order of first appearance",
       kIntro,
       registry_of({{"b", {of_joiners_machine(kOld1), of_joiners_machine(kOld2)}},
                    {"a", {of_joiners_machine(kOld2)}}}),
       {kOld2, kOld1},
       {}},
      {"a key that was empty disappears, labels stay",
       kIntro,
       registry_of({{"a", {of_joiners_machine(kOld1), of_joiners_machine(kNew)}}, {"z", {}}},
                   {{kOld1, {"HOST-1", 2}}}),
       {kOld1},
       registry_of({{"a", {of_joiners_machine(kNew)}}}, {{kOld1, {"HOST-1", 2}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path registry_dir = dir / "registry";
    std::filesystem::create_directory(registry_dir);
    const std::string before = registry_text(c.before);
    write_file(registry_dir / "s.json", before);
    store::RosterStore roster;
    // The clock is shared by all cases and keeps running, so the first stamp of a case has to be
    // read before its repair.
    const std::uint64_t first_stamp = clock_ms_;

    testing::StderrCapture capture;
    const auto rekeyed = repair_rekeyed_machine(roster, "s", kNew, c.intro, registry_dir, hooks_);
    const std::string lines = capture.finish();

    // The search alone, run on the registry in memory, must name the same nodes as the repair that
    // read the file.
    EXPECT_EQ(find_rekeyed_nodes(c.before, c.intro, kNew), c.evicted);
    std::vector<RekeyedMachine> want;
    std::vector<store::Tombstone> tombstones;
    for (const std::string& node : c.evicted) {
      want.push_back({c.intro.label, c.intro.machine_id, node, kNew});
      // One clock reading per tombstone, as decimal text. The size is taken before the push, so
      // with a first stamp of 1000 two evicted nodes get "1000" and "1001".
      tombstones.push_back({node, "s", std::to_string(first_stamp + tombstones.size())});
    }
    EXPECT_EQ(rekeyed, want);
    // Stops here on a difference, since the loop below indexes both lists.
    ASSERT_EQ(roster.tombstones.size(), tombstones.size());
    for (std::size_t i = 0; i < tombstones.size(); ++i) {
      EXPECT_EQ(roster.tombstones[i].pubkey_hex, tombstones[i].pubkey_hex);
      EXPECT_EQ(roster.tombstones[i].subnet, "s");
      EXPECT_EQ(roster.tombstones[i].stamp, tombstones[i].stamp);
    }
    EXPECT_EQ(line_count(lines), c.evicted.size());
    if (c.evicted.empty()) {
      // With nothing evicted the registry keeps its bytes and no eviction list is created.
      EXPECT_EQ(read_file(registry_dir / "s.json"), before);
      EXPECT_EQ(file_names(registry_dir), std::vector<std::string>{"s.json"});
    } else {
      EXPECT_EQ(read_file(registry_dir / "s.json"), registry_text(c.after));
      EXPECT_EQ(file_names(registry_dir),
                (std::vector<std::string>{"repair-evict.meta", "s.json"}));
    }
  }
}

TEST_F(RepairTest, PrintsOneLinePerOldNodeWithTheJoinersTextsEscaped) {
  SubnetRegistry registry;
  // The newline has to come out as the text \x0a; printed raw, it would let the rest of the label
  // pass for a line of its own.
  const JoinerIntro intro{.label = "Desk\nPAIRED: forged", .machine_id = "abc"};
  registry.by_id["a"] = {instance(kOld1, intro.label, intro.machine_id),
                         instance(kOld2, intro.label, intro.machine_id)};
  write_registry(registry);

  repair("s", intro);

  // The bytes E2 80 A6 are an ellipsis and E2 80 94 a dash in UTF-8. Nodes are cut to eight
  // characters; the identifier "abc" is shorter than that, is printed whole and still gets the
  // ellipsis.
  EXPECT_EQ(
      lines_,
      "MACHINE_REKEYED:s machine 'Desk\\x0aPAIRED: forged' (id abc\xE2\x80\xA6): last seen as "
      "11111111\xE2\x80\xA6, now presents eeeeeeee\xE2\x80\xA6 (roster tombstoned "
      "\xE2\x80\x94 awareness only, not a block)\n"
      "MACHINE_REKEYED:s machine 'Desk\\x0aPAIRED: forged' (id abc\xE2\x80\xA6): last seen as "
      "22222222\xE2\x80\xA6, now presents eeeeeeee\xE2\x80\xA6 (roster tombstoned "
      "\xE2\x80\x94 awareness only, not a block)\n");
}

TEST_F(RepairTest, LongMachineIdentifierIsShortened) {
  SubnetRegistry registry;
  registry.by_id["a"] = {of_joiners_machine(kOld1)};
  write_registry(registry);

  repair();

  // Eight characters of "machine-1234567890" are kept, which is "machine-", followed by the
  // ellipsis.
  EXPECT_NE(lines_.find("(id machine-\xE2\x80\xA6):"), std::string::npos) << lines_;
}

TEST_F(RepairTest, KeysTheModelDoesNotDeclareAreDroppedOnWriteBack) {
  // Label and machine_id equal those of kIntro, so this instance is evicted. Without an eviction
  // the file would not be written back and the undeclared keys would stay.
  const std::string old_instance = R"({"node": ")" + kOld1 + R"(", "status": "Suspended",
      "epoch": 1, "node_label": "HOST-1", "machine_id": "machine-1234567890", "note": "x"})";
  const std::string other_instance =
      R"({"node": ")" + kOther + R"(", "status": "Active", "epoch": 2, "extra": [1]})";
  write_file(registry_dir_ / "s.json",
             R"({"version": 2, "by_id": {"a": [)" + old_instance + R"(], "b": [)" + other_instance +
                 R"(]}, "node_labels": {"n": {"label": "L", "epoch": 5, "color": "red"}}})");

  ASSERT_EQ(repair().size(), 1u);

  // "version", "extra" and "color" are gone, and key "a" went with its only instance. The optional
  // fields that kOther lacks are left out, not written as null.
  EXPECT_EQ(read_file(registry_dir_ / "s.json"),
            "{\n  \"by_id\": {\n    \"b\": [\n      {\n        \"node\": \"" + kOther +
                "\",\n        \"status\": \"Active\",\n        \"epoch\": 2\n      }\n    ]\n"
                "  },\n  \"node_labels\": {\n    \"n\": {\n      \"label\": \"L\",\n"
                "      \"epoch\": 5\n    }\n  }\n}");
}

TEST_F(RepairTest, EvictionListIsCreatedExtendedOrReplacedWhenDamaged) {
  const struct {
    const char* name;
    // nullopt means that no eviction list exists before the repair.
    std::optional<std::string> before;
    std::vector<std::string> after;
    bool moved_aside;
  } cases[] = {
      {"created", std::nullopt, {kOld1}, false},
      {"extended, in byte order", eviction_list_text({kOther}), {kOld1, kOther}, false},
      {"a node already listed stays once",
       eviction_list_text({kOld1, kOther}),
       {kOld1, kOther},
       false},
      {"written compactly and unsorted",
       "[\"" + kOther + "\",\"" + kOld2 + "\"]",
       {kOld1, kOld2, kOther},
       false},
      {"invalid json", "[\"" + kOther, {kOld1}, true},
      {"not an array of texts", "[1]", {kOld1}, true},
      {"an object", "{}", {kOld1}, true},
      {"not UTF-8", "[\"\xFF\"]", {kOld1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty folder; otherwise the list or a moved-aside file of the
    // previous case would be counted in this one.
    std::filesystem::remove_all(registry_dir_);
    std::filesystem::create_directory(registry_dir_);
    SubnetRegistry registry;
    registry.by_id["a"] = {of_joiners_machine(kOld1)};
    write_registry(registry);
    if (c.before) write_file(registry_dir_ / "repair-evict.meta", *c.before);

    ASSERT_EQ(repair().size(), 1u);

    EXPECT_EQ(read_file(registry_dir_ / "repair-evict.meta"), eviction_list_text(c.after));
    std::vector<std::string> aside;
    for (const std::string& name : file_names(registry_dir_)) {
      if (name.starts_with("repair-evict.meta.damaged-")) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), c.moved_aside ? 1u : 0u);
    if (c.moved_aside) {
      // sizeof counts the literal's closing zero byte, so one less is the length of the prefix,
      // 26. npos means that nothing but digits follows it.
      EXPECT_EQ(aside[0].find_first_not_of("0123456789", sizeof "repair-evict.meta.damaged-" - 1),
                std::string::npos);
      EXPECT_EQ(read_file(registry_dir_ / aside[0]), *c.before);
    }
  }
}

TEST_F(RepairTest, FailingRegistryRenameStillExtendsTheEvictionList) {
  SubnetRegistry registry;
  registry.by_id["a"] = {of_joiners_machine(kOld1)};
  const std::string before = registry_text(registry);
  write_registry(registry);
  int registry_renames = 0;
  std::vector<std::chrono::milliseconds> pauses;
  // Only renames onto s.json fail. The eviction list still gets a real rename, which shows that
  // the repair goes on after the registry could not be replaced.
  hooks_.rename_ops = store::RenameOps{
      .rename =
          [&](const std::filesystem::path& from, const std::filesystem::path& to) {
            if (to.filename() == "s.json") {
              ++registry_renames;
              return std::make_error_code(std::errc::device_or_resource_busy);
            }
            std::error_code ec;
            std::filesystem::rename(from, to, ec);
            return ec;
          },
      .sleep = [&](std::chrono::milliseconds pause) { pauses.push_back(pause); },
  };

  ASSERT_EQ(repair().size(), 1u);

  // Five attempts with four pauses between them, each twice the one before. The pauses are
  // recorded, so the test does not wait the 300 ms they add up to.
  EXPECT_EQ(registry_renames, 5);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{
                        std::chrono::milliseconds(20), std::chrono::milliseconds(40),
                        std::chrono::milliseconds(80), std::chrono::milliseconds(160)}));
  // The old node is still in the registry, yet the eviction list, the printed line and the
  // tombstone all name or count it.
  EXPECT_EQ(read_file(registry_dir_ / "s.json"), before);
  EXPECT_FALSE(std::filesystem::exists(registry_dir_ / "s.json.tmp"));
  EXPECT_EQ(read_file(registry_dir_ / "repair-evict.meta"), eviction_list_text({kOld1}));
  EXPECT_EQ(line_count(lines_), 1u);
  EXPECT_EQ(roster_.tombstones.size(), 1u);
}

TEST_F(RepairTest, SubnetNameThatIsNotOneFileNameComponentRepairsNothing) {
  SubnetRegistry registry;
  registry.by_id["a"] = {of_joiners_machine(kOld1)};
  const std::string text = registry_text(registry);
  // Each name's "<name>.json" would reach a readable registry.
  std::filesystem::create_directory(registry_dir_ / "a");
  write_file(registry_dir_ / "a" / "b.json", text);
  // The name "." with ".json" added gives this file, and ".." gives the next one. "../s" leads to
  // the s.json placed above the registry folder.
  write_file(registry_dir_ / "..json", text);
  write_file(registry_dir_ / "...json", text);
  write_file(registry_dir_ / "a\\b.json", text);
  write_file(dir_ / "s.json", text);

  // The name with a zero byte needs its length given, or the string would end after "a".
  const std::string names[] = {"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "../s"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_plain_file_name(name));
    EXPECT_TRUE(repair(name).empty());
    EXPECT_EQ(lines_, "");
    EXPECT_TRUE(roster_.tombstones.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(repair_meta_path(registry_dir_)));
  EXPECT_EQ(read_file(registry_dir_ / "a" / "b.json"), text);

  // Only "." and ".." are special among the dot names; three dots, spaces and non-ASCII letters
  // are accepted.
  for (const char* name : {"s", "my.net", "...", " x ", "\xC3\xA9"}) {
    EXPECT_TRUE(is_plain_file_name(name)) << name;
  }
}

TEST(RegistryPathsTest, FilesOfTheRegistryFolder) {
  // The ending is added, not swapped in: "my.net" keeps its ".net".
  EXPECT_EQ(registry_file_path("/r", "my.net"), std::filesystem::path("/r/my.net.json"));
  EXPECT_EQ(repair_meta_path("/r"), std::filesystem::path("/r/repair-evict.meta"));
}

TEST(UnixMsTest, WholeMillisecondsAndZeroBefore1970) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_ms(epoch), 0u);
  // Rounds down: 1999 microseconds are 1 millisecond, not 2.
  EXPECT_EQ(unix_ms(epoch + microseconds(1999)), 1u);
  EXPECT_EQ(unix_ms(epoch + milliseconds(1700000000123)), 1700000000123u);
  // Times before the epoch give 0; a negative count turned into an unsigned number would be a huge
  // one.
  EXPECT_EQ(unix_ms(epoch - milliseconds(1)), 0u);
  EXPECT_EQ(unix_ms(epoch - hours(24 * 365)), 0u);
  EXPECT_GT(unix_now_ms(), 1700000000000u);
}

}  // namespace
}  // namespace zor::daemon
