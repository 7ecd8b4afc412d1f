/*
 * Checks how the set of detached names is read from its file and how it filters a list of subnets.
 * The loading cases write one text after another to the same path and compare the resulting set,
 * with damaged input expected to give an empty one. The filtering test fills the set directly and
 * needs no file.
 */
#include "zor/store/attachment_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zor/testkit/temp_dir.h"
#include "store_test_support.h"

namespace zor::store {
namespace {

using testkit::TempDir;
using testkit::write_file;

// A fault discards the whole set and not just the faulty part: the valid "a" beside the number 1
// is lost too. Repeating an unknown key does no harm, while repeating "detached" does.
TEST(AttachmentStoreTest, ReadsDetachedNamesAsASortedSet) {
  const struct {
    const char* name;
    std::string text;
    std::set<std::string, std::less<>> detached;
  } cases[] = {
      {"repeated name counts once", R"({"detached": ["b", "a", "a"]})", {"a", "b"}},
      {"array form", R"([["x"]])", {"x"}},
      {"empty array", "[]", {}},
      {"other keys only", R"({"attached": ["a"], "note": 1, "note": 2})", {}},
      {"other keys beside", R"({"x": 1, "detached": ["a"], "x": 2})", {"a"}},
      {"detached a single text", R"({"detached": "a"})", {}},
      {"detached twice", R"({"detached": ["a"], "detached": ["b"]})", {}},
      {"a name that is not text", R"({"detached": ["a", 1]})", {}},
      {"array of two", R"([["a"], []])", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"detached\": [\"a\"]}", {}},
      {"not json", "detached: a", {}},
  };
  TempDir dir;
  const auto path = dir / "attachment.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    EXPECT_EQ(AttachmentStore::load_from(path).detached, c.detached);
  }
  EXPECT_TRUE(AttachmentStore::load_from(dir / "missing.json").detached.empty());
}

SubnetRecord named(std::string name) {
  SubnetRecord record;
  record.name = std::move(name);
  return record;
}

TEST(AttachmentStoreTest, DropDetachedKeepsTheOthersInOrder) {
  AttachmentStore store;
  store.detached = {"b", "net"};
  // "Net" differs from the detached "net" in case only and has to survive, since names are
  // compared exactly.
  std::vector<SubnetRecord> subnets = {named("a"), named("b"), named("Net"), named("c")};
  store.drop_detached(subnets);
  std::vector<std::string> names;
  for (const SubnetRecord& record : subnets) names.push_back(record.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "Net", "c"}));
  // Filtering leaves the set itself as it was, even for a name that matched no subnet.
  EXPECT_TRUE(store.is_detached("net"));
  EXPECT_FALSE(store.is_detached("Net"));
  EXPECT_FALSE(AttachmentStore::empty().is_detached("b"));
}

}  // namespace
}  // namespace zor::store
