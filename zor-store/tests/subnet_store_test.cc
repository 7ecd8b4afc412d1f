/*
 * Checks how subnet records get from JSON text to memory, how a record is looked up by name, and
 * how seed text becomes bytes. The loading tests go through load_text, which writes the text to a
 * file and loads that file. A refused file comes back as an empty store rather than an error, so
 * those tests judge the outcome by the number of records. Loading does not check that a seed is
 * hexadecimal; that happens in parse_seed_hex and seed_bytes.
 */
#include "zor/store/subnet_store.h"

#include <gtest/gtest.h>

#include <string>

#include "zor/testkit/temp_dir.h"
#include "store_test_support.h"

namespace zor::store {
namespace {

using testkit::TempDir;
using testkit::write_file;

// Forty hex digits for twenty bytes, where byte i has the value i, so a test can predict any
// position: byte 1 is 1 and byte 19 is 0x13.
constexpr std::string_view kSeed = "000102030405060708090a0b0c0d0e0f10111213";

// Uses one fixed file name, so loops that share a directory rely on each call replacing the
// previous case's text.
SubnetStore load_text(const TempDir& dir, std::string_view text) {
  const auto path = dir / "subnet.json";
  write_file(path, text);
  return SubnetStore::load_from(path);
}

// `extra` is spliced in just before the closing brace, so it must bring its own leading comma, as
// in `, "user": null`.
std::string record_object(std::string_view extra = "") {
  return R"({"name": "net", "seed_hex": ")" + std::string(kSeed) +
         R"(", "epoch": 1, "created": "2024-01-01")" + std::string(extra) + "}";
}

TEST(SubnetStoreTest, ReadsARecordWithDefaultsAndSkipsUnknownKeys) {
  TempDir dir;
  // The unknown key holds a nested array and object, so skipping it means stepping over a whole
  // value to find the record's closing brace.
  const SubnetStore store =
      load_text(dir, R"({"subnets": [)" + record_object(R"(, "extra": [1, {}])") + "]}");
  ASSERT_EQ(store.subnets.size(), 1u);
  const SubnetRecord& record = store.subnets[0];
  EXPECT_EQ(record.name, "net");
  EXPECT_EQ(record.seed_hex, kSeed);
  EXPECT_EQ(record.epoch, 1u);
  EXPECT_EQ(record.prev_seed_hex, std::nullopt);
  EXPECT_EQ(record.user, std::nullopt);
  EXPECT_EQ(record.created, "2024-01-01");
  EXPECT_FALSE(record.hide_new_endpoints);
}

TEST(SubnetStoreTest, ReadsEveryFieldInBothForms) {
  TempDir dir;
  // In the array form the outer array wraps a single list of records, and a record array is
  // positional: name, seed, epoch, previous seed, user, created, then an optional flag. The first
  // record lists its keys in reverse, so key order must not matter. Its epoch is 2^64 - 1, which a
  // detour through a double would round up to 2^64.
  const SubnetStore store = load_text(dir, R"([[
      {"hide_new_endpoints": true, "created": "c1", "user": "u", "prev_seed_hex": "p",
       "epoch": 18446744073709551615, "seed_hex": "s1", "name": "one"},
      ["two", "s2", 0, null, null, "c2"],
      ["three", "s3", 3, "p3", "u3", "c3", true]
  ]] )");
  ASSERT_EQ(store.subnets.size(), 3u);
  const SubnetRecord& one = store.subnets[0];
  EXPECT_EQ(one.name, "one");
  EXPECT_EQ(one.seed_hex, "s1");
  EXPECT_EQ(one.epoch, 18446744073709551615u);
  EXPECT_EQ(one.prev_seed_hex, "p");
  EXPECT_EQ(one.user, "u");
  EXPECT_EQ(one.created, "c1");
  EXPECT_TRUE(one.hide_new_endpoints);
  const SubnetRecord& two = store.subnets[1];
  EXPECT_EQ(two.name, "two");
  EXPECT_EQ(two.prev_seed_hex, std::nullopt);
  EXPECT_EQ(two.user, std::nullopt);
  EXPECT_EQ(two.created, "c2");
  EXPECT_FALSE(two.hide_new_endpoints);
  const SubnetRecord& three = store.subnets[2];
  EXPECT_EQ(three.epoch, 3u);
  EXPECT_EQ(three.prev_seed_hex, "p3");
  EXPECT_EQ(three.user, "u3");
  EXPECT_TRUE(three.hide_new_endpoints);
}

TEST(SubnetStoreTest, AcceptsEmptyAndMixedForms) {
  const struct {
    const char* name;
    std::string text;
    std::size_t records;
  } cases[] = {
      {"empty object", "{}", 0},
      {"empty array", "[]", 0},
      {"array holding no records", "[[]]", 0},
      {"one six-element record", R"([[["n", "s", 1, null, null, "c"]]])", 1},
      {"object store with array record", R"({"subnets": [["n", "s", 1, null, null, "c"]]})", 1},
      {"array store with object record", "[[" + record_object() + "]]", 1},
      {"skipped keys repeat", R"({"x": 1, "subnets": [], "x": 2})", 0},
      {"nulls for optional texts",
       "[[" + record_object(R"(, "user": null, "prev_seed_hex": null)") + "]]", 1},
      {"trailing whitespace", "{}\r\n\t ", 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_text(dir, c.text).subnets.size(), c.records);
  }
}

TEST(SubnetStoreTest, AnyViolationLoadsTheEmptyStore) {
  // Puts the record under test after a good one, so an empty result shows that one bad record
  // discards its valid neighbour too.
  const auto with_record = [](std::string record) {
    return R"({"subnets": [)" + record_object() + ", " + record + "]}";
  };
  // Several rows sit one step outside a limit: 2^64 is one more than the largest epoch, and arrays
  // of five and eight elements surround the accepted six and seven. "epoch twice" repeats the same
  // value, so the repetition alone is enough to refuse it.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"null", "null"},
      {"byte-order mark", "\xEF\xBB\xBF{\"subnets\": [" + record_object() + "]}"},
      {"record lacks created", with_record(R"({"name": "n", "seed_hex": "s", "epoch": 1})")},
      {"epoch twice", with_record(R"({"name": "n", "seed_hex": "s", "epoch": 1, "epoch": 1,
           "created": "c"})")},
      {"subnets twice", R"({"subnets": [], "subnets": [)" + record_object() + "]}"},
      {"epoch -1", with_record(R"(["n", "s", -1, null, null, "c"])")},
      {"epoch 1.5", with_record(R"(["n", "s", 1.5, null, null, "c"])")},
      {"epoch 2^64", with_record(R"(["n", "s", 18446744073709551616, null, null, "c"])")},
      {"epoch as text", with_record(R"(["n", "s", "1", null, null, "c"])")},
      {"hide_new_endpoints null", with_record(R"(["n", "s", 1, null, null, "c", null])")},
      {"created null", with_record(R"(["n", "s", 1, null, null, null])")},
      {"user a number", with_record(R"(["n", "s", 1, null, 5, "c"])")},
      {"record of five", with_record(R"(["n", "s", 1, null, null])")},
      {"record of eight", with_record(R"(["n", "s", 1, null, null, "c", false, 1])")},
      {"store array of two", "[[" + record_object() + "], []]"},
      {"subnets an object", R"({"subnets": {"a": )" + record_object() + "}}"},
      {"trailing text", R"({"subnets": [)" + record_object() + "]} }"},
  };
  TempDir dir;
  // Control for the rows below: the same wrapper around a good record loads both, so a refusal
  // there comes from the inserted record. Both are named "net", so duplicate names do load.
  ASSERT_EQ(load_text(dir, with_record(record_object())).subnets.size(), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(load_text(dir, c.text).subnets.empty());
  }
  EXPECT_TRUE(SubnetStore::load_from(dir / "missing.json").subnets.empty());
}

SubnetRecord record_of(std::string name, std::string seed_hex) {
  SubnetRecord record;
  record.name = std::move(name);
  record.seed_hex = std::move(seed_hex);
  return record;
}

// With two records named "a", the earlier one in the vector wins. Case and trailing blanks count,
// and no match gives a null pointer.
TEST(SubnetStoreTest, FindReturnsTheFirstExactMatch) {
  SubnetStore store;
  store.subnets = {record_of("a", "first"), record_of("b", "other"), record_of("a", "second")};
  const SubnetRecord* found = store.find("a");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->seed_hex, "first");
  EXPECT_EQ(store.find("A"), nullptr);
  EXPECT_EQ(store.find("a "), nullptr);
  EXPECT_EQ(SubnetStore::empty().find("a"), nullptr);
}

TEST(ParseSeedHexTest, ReadsTwentyPairsOfEitherCase) {
  SubnetSeed counting;
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);

  // Swaps only the first pair of kSeed, so the text stays forty bytes long and the last byte
  // remains 0x13.
  const auto with_pair = [](std::string_view pair) {
    return std::string(pair) + std::string(kSeed.substr(2));
  };
  // An empty first_byte means the text must be refused. A plus sign is accepted only in front of a
  // digit, so "+f" reads as 15 while "++" and "f+" fail.
  const struct {
    const char* name;
    std::string text;
    std::optional<std::uint8_t> first_byte;
  } cases[] = {
      {"FF", with_pair("FF"), 255},
      {"ff", with_pair("ff"), 255},
      {"aB", with_pair("aB"), 0xab},
      {"+f", with_pair("+f"), 15},
      {"-1", with_pair("-1"), std::nullopt},
      {"blank then digit", with_pair(" 1"), std::nullopt},
      {"digit then blank", with_pair("1 "), std::nullopt},
      {"g0", with_pair("g0"), std::nullopt},
      {"++", with_pair("++"), std::nullopt},
      {"f+", with_pair("f+"), std::nullopt},
      {"non-ASCII character", "\xC3\xA9" + std::string(kSeed.substr(2)), std::nullopt},
  };
  EXPECT_EQ(parse_seed_hex(kSeed), counting);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules out length as the cause of a refusal; the non-ASCII character fits because it takes
    // two bytes in UTF-8.
    ASSERT_EQ(c.text.size(), 40u);
    const auto seed = parse_seed_hex(c.text);
    if (!c.first_byte) {
      EXPECT_EQ(seed, std::nullopt);
      continue;
    }
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ((*seed)[0], *c.first_byte);
    EXPECT_EQ((*seed)[19], 0x13);
  }
  const std::string long_seed = std::string(kSeed) + "0";
  // Covers no text, one pair short, one digit short and one digit over; 40 is left out because
  // that prefix is the valid seed.
  for (std::size_t size : {0u, 38u, 39u, 41u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(parse_seed_hex(std::string_view(long_seed).substr(0, size)), std::nullopt);
  }
  // A pair at the end is checked like the first.
  EXPECT_EQ(parse_seed_hex(std::string(kSeed.substr(0, 38)) + "1g"), std::nullopt);
}

// The second half changes seed_hex on the same record, so seed_bytes must decode the current text
// on each call rather than keep an earlier result.
TEST(ParseSeedHexTest, RecordSeedBytesReportsAMalformedSeed) {
  SubnetRecord record = record_of("n", std::string(kSeed));
  ASSERT_TRUE(record.seed_bytes().has_value());
  EXPECT_EQ((*record.seed_bytes())[1], 1);
  record.seed_hex = "zz";
  EXPECT_EQ(record.seed_bytes(), std::nullopt);
}

}  // namespace
}  // namespace zor::store
