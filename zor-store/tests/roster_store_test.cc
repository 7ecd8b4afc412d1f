/*
 * Tests a file-backed roster of member entries and tombstones, both its file format and its
 * in-memory edits. Loading accepts object and array forms and answers with an empty store when the
 * text breaks a rule, so a single bad entry costs the whole roster. Saving writes one fixed
 * layout, first moves aside an existing file that does not load, and reports failures as a value.
 * In memory, members and tombstones are matched by the pair of subnet and key; merge compares
 * epochs, while upsert does not.
 */
#include "zor/store/roster_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zor/testkit/temp_dir.h"
#include "store_test_support.h"

namespace zor::store {
namespace {

using testing::damaged_copies;
using testing::read_bytes;
using testkit::TempDir;
using testkit::write_file;

constexpr std::string_view kEmptyRoster = "{\n  \"members\": [],\n  \"tombstones\": []\n}";

Json json(std::string_view text) { return parse_json_value(text).value(); }

// Takes the subnet before the key, the reverse of the struct's field order. Both are strings, so
// swapped arguments would compile. The address is left empty, which lets the merge test see
// whether a replacement carries an old address over.
RosterEntry member(std::string subnet, std::string pubkey_hex, std::uint64_t lease_epoch,
                   std::string label = "label") {
  return RosterEntry{
      .pubkey_hex = std::move(pubkey_hex),
      .subnet = std::move(subnet),
      .label = std::move(label),
      .machine_id = "machine",
      .address = std::nullopt,
      .last_seen = "100",
      .lease_epoch = lease_epoch,
  };
}

std::vector<std::string> member_labels(const RosterStore& store) {
  std::vector<std::string> out;
  for (const RosterEntry& entry : store.members) out.push_back(entry.label);
  return out;
}

// A two-member, one-tombstone store and its exact file text.
RosterStore sample_store() {
  // The two members sit at opposite ends: the first has empty texts and no address, the second
  // fills each field, with a tab that must be escaped, a nested address and the largest 64-bit
  // epoch, which a detour through double or a signed integer would spoil.
  RosterStore store;
  store.members.push_back({.pubkey_hex = "aa",
                           .subnet = "net",
                           .label = "",
                           .machine_id = "",
                           .address = std::nullopt,
                           .last_seen = "100",
                           .lease_epoch = 1});
  store.members.push_back({.pubkey_hex = "bb",
                           .subnet = "net",
                           .label = "host\t1",
                           .machine_id = "m",
                           .address = json(R"({"id": "bb", "addrs": ["127.0.0.1:5"]})"),
                           .last_seen = "200",
                           .lease_epoch = 18446744073709551615u});
  store.tombstones.push_back({.pubkey_hex = "cc", .subnet = "net", .stamp = "300"});
  return store;
}

// In this raw string, \t is a backslash and a letter, the escaped form of the real tab in the
// label. The address, when there is one, stands between machine_id and last_seen; without one the
// key is missing, while empty texts are still written.
constexpr std::string_view kSampleText = R"({
  "members": [
    {
      "pubkey_hex": "aa",
      "subnet": "net",
      "label": "",
      "machine_id": "",
      "last_seen": "100",
      "lease_epoch": 1
    },
    {
      "pubkey_hex": "bb",
      "subnet": "net",
      "label": "host\t1",
      "machine_id": "m",
      "address": {
        "id": "bb",
        "addrs": [
          "127.0.0.1:5"
        ]
      },
      "last_seen": "200",
      "lease_epoch": 18446744073709551615
    }
  ],
  "tombstones": [
    {
      "pubkey_hex": "cc",
      "subnet": "net",
      "stamp": "300"
    }
  ]
})";

// An ASSERT in here returns from this helper, not from the calling test, which carries on with its
// next statement. The size checks come first so that the indexing below them stays in range.
void expect_same_store(const RosterStore& actual, const RosterStore& expected) {
  ASSERT_EQ(actual.members.size(), expected.members.size());
  for (std::size_t i = 0; i < expected.members.size(); ++i) {
    SCOPED_TRACE("member " + std::to_string(i));
    const RosterEntry& a = actual.members[i];
    const RosterEntry& e = expected.members[i];
    EXPECT_EQ(a.pubkey_hex, e.pubkey_hex);
    EXPECT_EQ(a.subnet, e.subnet);
    EXPECT_EQ(a.label, e.label);
    EXPECT_EQ(a.machine_id, e.machine_id);
    // Has to be fatal: if only the expected side held an address, the dereference below would read
    // an empty optional.
    ASSERT_EQ(a.address.has_value(), e.address.has_value());
    if (e.address) {
      EXPECT_EQ(a.address->dump(), e.address->dump());  // key order included
    }
    EXPECT_EQ(a.last_seen, e.last_seen);
    EXPECT_EQ(a.lease_epoch, e.lease_epoch);
  }
  ASSERT_EQ(actual.tombstones.size(), expected.tombstones.size());
  for (std::size_t i = 0; i < expected.tombstones.size(); ++i) {
    EXPECT_EQ(actual.tombstones[i].pubkey_hex, expected.tombstones[i].pubkey_hex);
    EXPECT_EQ(actual.tombstones[i].subnet, expected.tombstones[i].subnet);
    EXPECT_EQ(actual.tombstones[i].stamp, expected.tombstones[i].stamp);
  }
}

TEST(RosterStoreFileTest, EmptyStoreIsWrittenAsThirtyNineBytes) {
  TempDir dir;
  const auto path = dir / "identity" / "roster.json";
  ASSERT_TRUE(RosterStore::empty().save_to(path));
  const std::string text = read_bytes(path);
  EXPECT_EQ(text, kEmptyRoster);
  EXPECT_EQ(text.size(), 39u);
  expect_same_store(RosterStore::load_from(path), RosterStore::empty());
}

TEST(RosterStoreFileTest, WritesTheExactLayoutAndReadsItBack) {
  TempDir dir;
  const auto path = dir / "roster.json";
  ASSERT_TRUE(sample_store().save_to(path));
  EXPECT_EQ(read_bytes(path), kSampleText);
  EXPECT_FALSE(std::filesystem::exists(dir / "roster.json.tmp"));

  const RosterStore loaded = RosterStore::load_from(path);
  expect_same_store(loaded, sample_store());
  ASSERT_TRUE(loaded.save_to(dir / "again.json"));
  EXPECT_EQ(read_bytes(dir / "again.json"), kSampleText);
}

TEST(RosterStoreFileTest, NullAddressLoadsAsNoneAndIsLeftOutOnSave) {
  TempDir dir;
  const auto path = dir / "roster.json";
  // Two things differ from the written layout: address is null and the tombstones key is absent.
  // The save turns both into the usual form, with no address key and an empty tombstones array.
  write_file(path, R"({"members": [{"pubkey_hex": "aa", "subnet": "net", "label": "",
      "machine_id": "", "address": null, "last_seen": "100", "lease_epoch": 1}]})");
  const RosterStore loaded = RosterStore::load_from(path);
  ASSERT_EQ(loaded.members.size(), 1u);
  EXPECT_FALSE(loaded.members[0].address.has_value());
  ASSERT_TRUE(loaded.save_to(path));
  EXPECT_EQ(read_bytes(path), R"({
  "members": [
    {
      "pubkey_hex": "aa",
      "subnet": "net",
      "label": "",
      "machine_id": "",
      "last_seen": "100",
      "lease_epoch": 1
    }
  ],
  "tombstones": []
})");
}

TEST(RosterStoreFileTest, AcceptsEveryReadForm) {
  // Objects and arrays may be mixed at the store, member and tombstone levels. Unknown keys are
  // skipped, even when repeated, whereas a known key may appear once at most. In the deepest row
  // three brackets lead to the address, and 124 more make 127 levels.
  const struct {
    const char* name;
    std::string text;
    std::size_t members;
    std::size_t tombstones;
  } cases[] = {
      {"no keys", "{}", 0, 0},
      {"tombstones only", R"({"tombstones": [{"pubkey_hex": "a", "subnet": "s", "stamp": "1"}]})",
       0, 1},
      {"extra keys, repeated", R"({"x": 1, "members": [], "x": [2], "tombstones": []})", 0, 0},
      {"trailing whitespace", std::string(kEmptyRoster) + " \t\r\n", 0, 0},
      {"empty array store", "[]", 0, 0},
      {"array store, members only", R"([[["a", "s", "l", "m", null, "1", 3]]])", 1, 0},
      {"array store, both",
       R"([[["a", "s", "l", "m", {"id": "a"}, "1", 3]], [["a", "s", "9"], {"pubkey_hex": "b",
          "subnet": "s", "stamp": "2", "note": 1}]])",
       1, 2},
      {"member with extra keys, largest epoch",
       R"({"members": [{"lease_epoch": 18446744073709551615, "last_seen": "1", "x": null,
          "machine_id": "m", "label": "l", "subnet": "s", "pubkey_hex": "a", "x": 2}]})",
       1, 0},
      {"address of any kind", R"({"members": [["a", "s", "l", "m", [1, "two"], "1", 3]]})", 1, 0},
      {"127 levels deep",
       "[[[\"a\", \"s\", \"l\", \"m\", " + std::string(124, '[') + std::string(124, ']') +
           ", \"1\", 3]]]",
       1, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "roster.json";
    write_file(path, c.text);
    const RosterStore store = RosterStore::load_from(path);
    EXPECT_EQ(store.members.size(), c.members);
    EXPECT_EQ(store.tombstones.size(), c.tombstones);
  }
}

TEST(RosterStoreFileTest, ArrayFormsFillFieldsInDeclarationOrder) {
  TempDir dir;
  const auto path = dir / "roster.json";
  // An array entry has no names, so position decides: the fifth slot is the address, which the
  // other tests fill with null when there is none, and the seventh is the epoch. Changing this
  // order would misread files already written in the array form.
  write_file(path, R"([[["pk", "net", "lab", "mid", {"b": 1, "a": 2}, "77", 5]],
                       [["pk2", "net2", "stamp"]]])");
  const RosterStore store = RosterStore::load_from(path);
  RosterStore expected;
  expected.members.push_back({.pubkey_hex = "pk",
                              .subnet = "net",
                              .label = "lab",
                              .machine_id = "mid",
                              .address = json(R"({"b": 1, "a": 2})"),
                              .last_seen = "77",
                              .lease_epoch = 5});
  expected.tombstones.push_back({.pubkey_hex = "pk2", .subnet = "net2", .stamp = "stamp"});
  expect_same_store(store, expected);
}

// Each text breaks one read rule in an otherwise valid roster of one member.
TEST(RosterStoreFileTest, AnyViolationLoadsTheEmptyStore) {
  const std::string valid_member =
      R"({"pubkey_hex": "a", "subnet": "s", "label": "l", "machine_id": "m", "last_seen": "1",
          "lease_epoch": 3})";
  const auto with_member = [](std::string m) { return R"({"members": [)" + m + "]}"; };
  // Splices the epoch in as raw text, so that forms such as -0, 3e0 or a number past 64 bits reach
  // the parser untouched.
  const auto with_epoch = [&](std::string epoch) {
    return with_member(R"({"pubkey_hex": "a", "subnet": "s", "label": "l", "machine_id": "m",
        "last_seen": "1", "lease_epoch": )" +
                       epoch + "}");
  };
  // 3.0, 3e0 and -0 are refused although they equal whole numbers, since the epoch must be written
  // as a plain unsigned integer. Faults in tombstones empty the members too. The deep address sits
  // inside an object, an array and an object, so 125 more brackets give 128 levels, one past the
  // 127 that still load.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"member lacks last_seen", with_member(R"({"pubkey_hex": "a", "subnet": "s", "label": "l",
           "machine_id": "m", "lease_epoch": 3})")},
      {"negative epoch", with_epoch("-1")},
      {"minus zero epoch", with_epoch("-0")},
      {"fractional epoch", with_epoch("1.5")},
      {"whole fraction epoch", with_epoch("3.0")},
      {"exponent epoch", with_epoch("3e0")},
      {"epoch above 2^64-1", with_epoch("18446744073709551616")},
      {"epoch as text", with_epoch(R"("3")")},
      {"members twice", R"({"members": [], "members": [)" + valid_member + "]}"},
      {"tombstones twice",
       R"({"tombstones": [], "members": [)" + valid_member + R"(], "tombstones": []})"},
      {"member key twice", with_member(R"({"pubkey_hex": "a", "subnet": "s", "label": "l",
           "label": "l", "machine_id": "m", "last_seen": "1", "lease_epoch": 3})")},
      {"address twice", with_member(R"({"pubkey_hex": "a", "subnet": "s", "label": "l",
           "address": null, "address": {}, "machine_id": "m", "last_seen": "1",
           "lease_epoch": 3})")},
      {"label of the wrong type", with_member(R"({"pubkey_hex": "a", "subnet": "s", "label": 1,
           "machine_id": "m", "last_seen": "1", "lease_epoch": 3})")},
      {"label null", with_member(R"({"pubkey_hex": "a", "subnet": "s", "label": null,
           "machine_id": "m", "last_seen": "1", "lease_epoch": 3})")},
      {"member array of six", with_member(R"(["a", "s", "l", "m", null, "1"])")},
      {"member array of eight", with_member(R"(["a", "s", "l", "m", null, "1", 3, 4])")},
      {"member as text", with_member(R"("a")")},
      {"tombstone lacks stamp",
       "{\"members\": [" + valid_member + R"(], "tombstones": [{"pubkey_hex": "a",
           "subnet": "s"}]})"},
      {"tombstone array of two",
       "{\"members\": [" + valid_member + R"(], "tombstones": [["a", "s"]]})"},
      {"store array of three", "[[" + valid_member + "], [], []]"},
      {"members not an array", R"({"members": {"0": )" + valid_member + "}}"},
      {"top-level null", "null"},
      {"byte-order mark", "\xEF\xBB\xBF" + with_member(valid_member)},
      {"trailing text", with_member(valid_member) + " x"},
      {"not UTF-8", with_member(valid_member) + " \xFF"},
      {"truncated", with_member(valid_member).substr(0, 40)},
      {"address nested 128 deep", with_member(R"({"pubkey_hex": "a", "subnet": "s",
           "label": "l", "machine_id": "m", "address": )" +
                                              std::string(125, '[') + std::string(125, ']') +
                                              R"(, "last_seen": "1", "lease_epoch": 3})")},
  };
  TempDir dir;
  const auto path = dir / "roster.json";
  // The control: a sound roster loads one member, which shows that the empty results in the loop
  // come from the faults and not from the path or the helper.
  write_file(path, with_member(valid_member));
  ASSERT_EQ(RosterStore::load_from(path).members.size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    const RosterStore store = RosterStore::load_from(path);
    EXPECT_TRUE(store.members.empty());
    EXPECT_TRUE(store.tombstones.empty());
  }
}

TEST(RosterStoreFileTest, MissingFileLoadsTheEmptyStore) {
  TempDir dir;
  const RosterStore store = RosterStore::load_from(dir / "none.json");
  EXPECT_TRUE(store.members.empty());
  EXPECT_TRUE(store.tombstones.empty());
}

TEST(RosterStoreSaveTest, ErrorDisplaysBehindItsPrefix) {
  EXPECT_EQ(to_string(RosterStoreError{"disk full"}), "roster store io: disk full");
}

TEST(RosterStoreSaveTest, FailedFolderCreationLeavesNothingBehind) {
  TempDir dir;
  // Occupies the folder's name with a regular file, so that roster.json can have no parent
  // directory.
  write_file(dir / "plain", "x");
  const auto saved = RosterStore::empty().save_to(dir / "plain" / "roster.json");
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(to_string(saved.error()).starts_with("roster store io: ")) << saved.error().detail;
  EXPECT_EQ(read_bytes(dir / "plain"), "x");
}

TEST(RosterStoreSaveTest, TextThatIsNotUtf8FailsTheSaveAndKeepsTheFile) {
  TempDir dir;
  const auto path = dir / "roster.json";
  ASSERT_TRUE(sample_store().save_to(path));
  RosterStore bad = sample_store();
  // C0 AF is an overlong encoding of the slash, which UTF-8 forbids. A std::string can hold it all
  // the same, so the fault shows when the store is written.
  bad.members[0].label = "\xC0\xAF";
  const auto saved = bad.save_to(path);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(to_string(saved.error()), "roster store io: json text is not valid UTF-8");
  EXPECT_EQ(read_bytes(path), kSampleText);

  RosterStore bad_address = sample_store();
  bad_address.members[1].address = Json::object({{"id", "\xFF"}});
  EXPECT_FALSE(bad_address.save_to(path).has_value());
  EXPECT_EQ(read_bytes(path), kSampleText);
  EXPECT_TRUE(damaged_copies(dir.path(), "roster.json").empty());
}

TEST(RosterStoreSaveTest, DamagedFileIsMovedAsideBeforeItIsReplaced) {
  // Damaged means that the roster does not load, not merely that the JSON is broken: the bad entry
  // row is valid JSON but lacks required fields, and a file of zero bytes counts as well.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not json", "not json"},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kEmptyRoster)},
      {"not UTF-8", "{\"members\": [], \"x\": \"\xFF\"}"},
      {"bad entry", R"({"members": [{"pubkey_hex": "a"}]})"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per row keeps the count at one; copies from earlier rows would otherwise add
    // up.
    TempDir dir;
    const auto path = dir / "roster.json";
    write_file(path, c.bytes);
    ASSERT_TRUE(sample_store().save_to(path));
    EXPECT_EQ(read_bytes(path), kSampleText);
    const auto copies = damaged_copies(dir.path(), "roster.json");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_bytes(copies[0]), c.bytes);
  }
}

TEST(RosterStoreSaveTest, FileThatLoadsIsReplacedWithoutCopy) {
  TempDir dir;
  const auto path = dir / "roster.json";
  // The array form is accepted on reading, so this file counts as sound. Its tombstone goes with
  // it, since a save replaces the contents and does not merge them.
  write_file(path, R"([[], [["a", "s", "1"]]])");
  ASSERT_TRUE(RosterStore::empty().save_to(path));
  EXPECT_EQ(read_bytes(path), kEmptyRoster);
  EXPECT_TRUE(damaged_copies(dir.path(), "roster.json").empty());
}

TEST(RosterStoreSaveTest, SaveFailsWhenTheDamagedFileCannotBeMovedAside) {
  TempDir dir;
  // Fits the file system's name limit, but with ".damaged-<unix ms>" added it no longer does.
  const std::string name(240, 'r');
  const auto path = dir / name;
  write_file(path, "not json");
  // With ".damaged-" and a 13-digit time the name grows from 240 to 262 characters, beyond the
  // usual 255. The save reports that and leaves the old bytes in place instead of overwriting them
  // without a copy.
  const auto saved = sample_store().save_to(path);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(to_string(saved.error()).starts_with("roster store io: ")) << saved.error().detail;
  EXPECT_EQ(read_bytes(path), "not json");
}

TEST(RosterStoreTest, MergeInsertsUpdatesOnlyOnAHigherEpoch) {
  RosterStore store;
  store.members = {member("net", "a", 3, "first"), member("net", "b", 3, "second")};
  // Gives the first member an address that the incoming entries lack, so the checks below can tell
  // a full replacement from a field-wise merge.
  store.members[0].address = json(R"({"id": "a"})");

  EXPECT_EQ(store.merge(member("net", "c", 1, "new")), MergeOutcome::Inserted);
  EXPECT_EQ(member_labels(store), (std::vector<std::string>{"first", "second", "new"}));

  // An equal epoch is treated like a lower one: 3 against 3 and 2 against 3 both leave the stored
  // entry alone. Repeating a merge therefore changes nothing.
  for (std::uint64_t epoch : {3u, 2u}) {
    SCOPED_TRACE(epoch);
    EXPECT_EQ(store.merge(member("net", "a", epoch, "ignored")), MergeOutcome::Unchanged);
    EXPECT_EQ(store.members[0].label, "first");
    ASSERT_TRUE(store.members[0].address.has_value());
    EXPECT_EQ(store.members[0].lease_epoch, 3u);
  }

  // Epoch 4 beats 3, and the entry is replaced as a whole in its old position, so the address
  // disappears because the newcomer has none.
  EXPECT_EQ(store.merge(member("net", "a", 4, "newer")), MergeOutcome::Updated);
  EXPECT_EQ(member_labels(store), (std::vector<std::string>{"newer", "second", "new"}));
  EXPECT_EQ(store.members[0].lease_epoch, 4u);
  EXPECT_FALSE(store.members[0].address.has_value());
}

TEST(RosterStoreTest, UpsertReplacesInPlaceWhateverTheEpoch) {
  RosterStore store;
  store.members = {member("net", "a", 9, "old"), member("net", "b", 1)};
  // The stored epoch is 9 and the new one 2, yet the entry is overwritten, so a caller that must
  // not go back to an older epoch needs merge instead.
  store.upsert("net", "a", "lower", "m2", json("{}"), "500", 2);
  ASSERT_EQ(store.members.size(), 2u);
  EXPECT_EQ(store.members[0].label, "lower");
  EXPECT_EQ(store.members[0].machine_id, "m2");
  EXPECT_EQ(store.members[0].last_seen, "500");
  EXPECT_EQ(store.members[0].lease_epoch, 2u);
  EXPECT_TRUE(store.members[0].address.has_value());

  store.upsert("other", "a", "appended", "", std::nullopt, "1", 0);
  EXPECT_EQ(member_labels(store), (std::vector<std::string>{"lower", "label", "appended"}));
}

TEST(RosterStoreTest, PairsMatchOnlyExactly) {
  RosterStore store;
  store.members = {member("net", "ab", 1)};
  store.add_tombstone("net", "ab", "1");
  // The texts are compared as they stand, with no folding of case and no trimming, so AB and the
  // subnet with a trailing blank count as new pairs.
  EXPECT_EQ(store.merge(member("net", "AB", 1)), MergeOutcome::Inserted);
  EXPECT_EQ(store.merge(member("net ", "ab", 1)), MergeOutcome::Inserted);
  EXPECT_TRUE(store.is_tombstoned("net", "ab"));
  EXPECT_FALSE(store.is_tombstoned("net", "AB"));
  EXPECT_FALSE(store.is_tombstoned("net ", "ab"));
  // Subnet first, key second: the swapped call must not match.
  EXPECT_FALSE(store.is_tombstoned("ab", "net"));
}

TEST(RosterStoreTest, TombstonesKeepTheFirstStampAndAreRemovedTogether) {
  RosterStore store;
  store.members = {member("net", "a", 1)};
  store.add_tombstone("net", "a", "first");
  // A second call for the same pair is ignored: the earlier stamp stays and the list does not
  // grow.
  store.add_tombstone("net", "a", "second");
  store.add_tombstone("net", "b", "other");
  ASSERT_EQ(store.tombstones.size(), 2u);
  EXPECT_EQ(store.tombstones[0].stamp, "first");

  // A file may hold one pair more than once; removal takes them all.
  store.tombstones.push_back({.pubkey_hex = "a", .subnet = "net", .stamp = "again"});
  EXPECT_TRUE(store.remove_tombstone("net", "a"));
  ASSERT_EQ(store.tombstones.size(), 1u);
  EXPECT_EQ(store.tombstones[0].pubkey_hex, "b");
  // The result says whether something was removed, so a second call for the same pair gives false.
  // The member with that pair is not touched.
  EXPECT_FALSE(store.remove_tombstone("net", "a"));
  EXPECT_EQ(store.tombstones.size(), 1u);
  EXPECT_EQ(store.members.size(), 1u);
}

TEST(RosterStoreTest, ForSubnetCopiesOneSubnetInOrder) {
  RosterStore store;
  store.members = {member("x", "a", 1, "xa"), member("y", "b", 1, "yb"), member("x", "c", 1, "xc")};
  store.add_tombstone("y", "d", "1");
  store.add_tombstone("x", "e", "2");

  // Members and tombstones are filtered alike into a separate store; the counts at the end show
  // that the source keeps its three and two.
  const RosterStore x = store.for_subnet("x");
  EXPECT_EQ(member_labels(x), (std::vector<std::string>{"xa", "xc"}));
  ASSERT_EQ(x.tombstones.size(), 1u);
  EXPECT_EQ(x.tombstones[0].pubkey_hex, "e");

  const RosterStore none = store.for_subnet("z");
  EXPECT_TRUE(none.members.empty());
  EXPECT_TRUE(none.tombstones.empty());
  EXPECT_EQ(store.members.size(), 3u);
  EXPECT_EQ(store.tombstones.size(), 2u);
}

}  // namespace
}  // namespace zor::store
