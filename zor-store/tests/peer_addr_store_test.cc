/*
 * Exercises a file-backed map from identifiers to JSON address values, from loading through
 * recording to saving. Recording loads the file, sets one entry and writes the result back if the
 * entry changed. A file that breaks the format loads as an empty map, and recording moves it aside
 * under another name before writing a new one. Many checks read the raw bytes back, because the
 * exact text and the order of keys matter here.
 */
#include "zor/store/peer_addr_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "zor/testkit/temp_dir.h"
#include "store_test_support.h"

namespace zor::store {
namespace {

using testing::damaged_copies;
using testing::read_bytes;
using testkit::TempDir;
using testkit::write_file;

// Throws on text that does not parse, so a mistake in a test's own JSON ends that test at once.
Json json(std::string_view text) { return parse_json_value(text).value(); }

ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(PeerAddrStoreTest, EmptyStoreIsWrittenAsThreeLines) {
  TempDir dir;
  const auto path = dir / "identity" / "peer-addrs.json";
  // Nothing has created the identity folder, so the save has to make it.
  ASSERT_TRUE(PeerAddrStore::empty().save_to(path));
  EXPECT_EQ(read_bytes(path), "{\n  \"addrs\": {}\n}");
  EXPECT_TRUE(PeerAddrStore::load_from(path).addrs.empty());
}

TEST(PeerAddrStoreTest, RecordWritesKeysAscendingAndValuesInTheirOwnOrder) {
  TempDir dir;
  const auto path = dir / "identity" / "peer-addrs.json";
  ASSERT_TRUE(PeerAddrStore::record(path, "bb", json(R"({"id": "bb", "addrs": []})")));
  // bb was recorded first, yet aa comes first in the file: identifiers are sorted, while z stays
  // in front of a inside the value.
  ASSERT_TRUE(PeerAddrStore::record(path, "aa", json(R"({"z": 1, "a": [2, 3]})")));
  EXPECT_EQ(read_bytes(path), R"({
  "addrs": {
    "aa": {
      "z": 1,
      "a": [
        2,
        3
      ]
    },
    "bb": {
      "id": "bb",
      "addrs": []
    }
  }
})");

  ASSERT_TRUE(PeerAddrStore::record(path, "bb", json(R"({"id": "bb", "addrs": ["1.2.3.4:5"]})")));
  const PeerAddrStore store = PeerAddrStore::load_from(path);
  ASSERT_EQ(store.addrs.size(), 2u);
  EXPECT_EQ(store.addrs.at("bb").dump(), R"({"id":"bb","addrs":["1.2.3.4:5"]})");
  EXPECT_EQ(store.addrs.at("aa").dump(), R"({"z":1,"a":[2,3]})");
}

TEST(PeerAddrStoreTest, EqualValueLeavesTheFileUntouched) {
  TempDir dir;
  const auto path = dir / "peer-addrs.json";
  ASSERT_TRUE(PeerAddrStore::record(path, "aa", json(R"({"id": "aa", "addrs": ["x", "y"]})")));
  const std::string before = read_bytes(path);
  const ino_t inode = inode_of(path);

  // Only the key order differs: nothing is written, so the file keeps its inode.
  ASSERT_TRUE(PeerAddrStore::record(path, "aa", json(R"({"addrs": ["x", "y"], "id": "aa"})")));
  EXPECT_EQ(inode_of(path), inode);
  EXPECT_EQ(read_bytes(path), before);

  // A changed value is a new file put in place.
  ASSERT_TRUE(PeerAddrStore::record(path, "aa", json(R"({"addrs": ["y", "x"], "id": "aa"})")));
  EXPECT_NE(read_bytes(path), before);
}

TEST(PeerAddrStoreTest, SetSaysWhetherTheStoreChanged) {
  PeerAddrStore store;
  EXPECT_TRUE(store.set("k", json(R"({"port": 1})")));
  EXPECT_FALSE(store.set("k", json(R"({"port": 1})")));
  // Integer 1 and float 1.0 count as different, so the entry is replaced; 1e0 afterwards equals
  // the stored 1.0 as a float and changes nothing.
  EXPECT_TRUE(store.set("k", json(R"({"port": 1.0})")));
  EXPECT_EQ(store.addrs.at("k").dump(), R"({"port":1.0})");
  EXPECT_FALSE(store.set("k", json(R"({"port": 1e0})")));
  EXPECT_TRUE(store.set("other", json("null")));
  EXPECT_EQ(store.addrs.size(), 2u);
}

TEST(PeerAddrStoreTest, ReadsEveryFormAndRefusesViolations) {
  // Refused texts load as an empty map without an error. A repeated identifier inside addrs is
  // accepted, but addrs itself given twice is a violation. In the deep row, two objects plus 126
  // arrays make 128 levels.
  const struct {
    const char* name;
    std::string text;
    std::string addrs;  // compact form of the loaded map, keys ascending
  } cases[] = {
      {"object", R"({"addrs": {"b": 1, "a": {"y": 1, "x": 2}}})", R"({"a":{"y":1,"x":2},"b":1})"},
      {"repeated identifier keeps its last value", R"({"addrs": {"a": 1, "a": 2}})", R"({"a":2})"},
      {"other keys ignored", R"({"x": 1, "addrs": {"a": 1}, "x": 2})", R"({"a":1})"},
      {"array form", R"([{"a": true}])", R"({"a":true})"},
      {"empty array", "[]", "{}"},
      {"no key", "{}", "{}"},
      {"addrs twice", R"({"addrs": {"a": 1}, "addrs": {}})", "{}"},
      {"addrs an array", R"({"addrs": [["a", 1]]})", "{}"},
      {"addrs null", R"({"addrs": null})", "{}"},
      {"array of two", R"([{"a": 1}, {}])", "{}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"addrs\": {\"a\": 1}}", "{}"},
      {"not UTF-8", "{\"addrs\": {\"a\": 1}} \xFF", "{}"},
      {"trailing text", R"({"addrs": {"a": 1}} {})", "{}"},
      {"nested too deep",
       R"({"addrs": {"a": )" + std::string(126, '[') + std::string(126, ']') + "}}", "{}"},
  };
  TempDir dir;
  const auto path = dir / "peer-addrs.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    Json loaded = Json::object();
    // The copy visits identifiers in ascending order and Json keeps insertion order, so one
    // compact text settles the comparison.
    for (const auto& [key, value] : PeerAddrStore::load_from(path).addrs) loaded[key] = value;
    EXPECT_EQ(loaded.dump(), c.addrs);
  }
  EXPECT_TRUE(PeerAddrStore::load_from(dir / "missing.json").addrs.empty());
}

TEST(PeerAddrStoreTest, RecordMovesADamagedFileAsideAndKeepsOnlyTheNewEntry) {
  TempDir dir;
  const auto path = dir / "peer-addrs.json";
  write_file(path, "{\"addrs\": {\"old\": ");
  ASSERT_TRUE(PeerAddrStore::record(path, "new", json("1")));
  EXPECT_EQ(read_bytes(path), "{\n  \"addrs\": {\n    \"new\": 1\n  }\n}");
  const auto copies = damaged_copies(dir.path(), "peer-addrs.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_bytes(copies[0]), "{\"addrs\": {\"old\": ");

  // A file that loads is simply replaced.
  ASSERT_TRUE(PeerAddrStore::record(path, "newer", json("2")));
  EXPECT_EQ(damaged_copies(dir.path(), "peer-addrs.json").size(), 1u);
  EXPECT_EQ(PeerAddrStore::load_from(path).addrs.size(), 2u);
}

TEST(PeerAddrStoreTest, RecordFailsWhenTheDamagedFileCannotBeMovedAside) {
  TempDir dir;
  // Fits the file system's name limit, but with ".damaged-<unix ms>" added it no longer does.
  const auto path = dir / std::string(240, 'p');
  write_file(path, "damaged");
  // The suffix has nine fixed characters and a 13-digit time, so the name would reach 262
  // characters, over the usual limit of 255. Recording must give up before writing, or the sole
  // copy of the damaged bytes would be lost.
  const auto recorded = PeerAddrStore::record(path, "k", json("1"));
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error(), std::errc::filename_too_long);
  EXPECT_EQ(read_bytes(path), "damaged");
}

TEST(PeerAddrStoreTest, ValueThatIsNotUtf8FailsTheSave) {
  TempDir dir;
  const auto path = dir / "peer-addrs.json";
  ASSERT_TRUE(PeerAddrStore::record(path, "k", json("1")));
  const std::string before = read_bytes(path);
  // The bad byte can sit in a Json value unnoticed and is found when the text is produced. The
  // earlier file is still whole afterwards, so a failed conversion must come before the old file
  // is replaced.
  const auto recorded = PeerAddrStore::record(path, "k", Json("\xFF"));
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error(), make_error_code(JsonWriteError::kInvalidUtf8));
  EXPECT_EQ(io_error_text(recorded.error()), "json text is not valid UTF-8");
  EXPECT_EQ(read_bytes(path), before);
}

}  // namespace
}  // namespace zor::store
