// Whose slot a newcomer takes: the source holding the most, never one holding no more than the
// newcomer, groups first.
#include "zor/base/fair_share.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor::base {
namespace {

Source of(const std::string& text) { return source_of(asio::ip::make_address(text)); }

// Fills a table with `count` entries from each address, ids numbered from `first`.
void fill(FairShare<int>& table, const std::vector<std::pair<std::string, int>>& holders,
          int first = 0) {
  int id = first;
  for (const auto& [address, count] : holders) {
    for (int i = 0; i < count; ++i) table.add(of(address), id++);
  }
}

TEST(FairShareTest, NewcomerTakesTheOldestSlotOfTheLargestHolder) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, int>> holders;
    std::string newcomer;
    std::optional<int> victim;  // id, numbered in fill order
  };
  const Row rows[] = {
      {"IPv4: the largest gives its oldest", {{"10.0.0.1", 2}, {"10.0.0.2", 5}}, "10.0.0.3", 2},
      {"a holder as large as the largest is refused",
       {{"10.0.0.1", 3}, {"10.0.0.2", 3}},
       "10.0.0.2",
       std::nullopt},
      {"a smaller holder takes from the largest",
       {{"10.0.0.1", 3}, {"10.0.0.2", 1}},
       "10.0.0.2",
       0},
      // The /48 of two /64s holds 5, the lone /64 of another /48 holds 4.
      {"the largest /48 gives, from its largest /64, though another /64 holds more",
       {{"2001:db8:1:1::1", 2}, {"2001:db8:1:2::1", 3}, {"2001:db8:2:1::1", 4}},
       "2001:db8:3::1",
       2},
      {"within the newcomer's own largest /48",
       {{"2001:db8:1:1::1", 4}, {"2001:db8:1:2::1", 1}, {"10.0.0.1", 5}},
       "2001:db8:1:3::1",
       0},
      {"one /64 holding all of its /48 is refused",
       {{"2001:db8:1:1::1", 4}, {"10.0.0.1", 4}},
       "2001:db8:1:1::2",
       std::nullopt},
      {"an empty table displaces nobody", {}, "10.0.0.1", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FairShare<int> table;
    fill(table, row.holders);
    EXPECT_EQ(table.oldest_displaced_by(of(row.newcomer)), row.victim);
  }
}

TEST(FairShareTest, CountsFollowRemovalsAndSharesEvenOut) {
  FairShare<int> table;
  fill(table, {{"2001:db8:1:1::1", 3}, {"2001:db8:1:2::1", 2}});
  EXPECT_EQ(table.size(), 5u);
  EXPECT_EQ(table.group_count(of("2001:db8:1::").wide), 5u);
  EXPECT_EQ(table.count(of("2001:db8:1:1::9").narrow), 3u);
  table.remove(1);
  table.remove(1);  // a second time: nothing
  table.remove(42);
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.entries(of("2001:db8:1:1::").narrow), (std::list<int>{0, 2}));

  // A flood of newcomers, each taking a slot as the rule says, ends with equal shares: a full
  // table of 8 held by one address is shared half and half with a second one.
  FairShare<int> full;
  fill(full, {{"10.0.0.1", 8}});
  int next = 100;
  for (int i = 0; i < 10; ++i) {
    const auto victim = full.oldest_displaced_by(of("10.0.0.2"));
    if (!victim) break;
    full.remove(*victim);
    full.add(of("10.0.0.2"), next++);
  }
  EXPECT_EQ(full.count(of("10.0.0.1").narrow), 4u);
  EXPECT_EQ(full.count(of("10.0.0.2").narrow), 4u);
  // Oldest first: the survivors of the first holder are its newest.
  EXPECT_EQ(full.entries(of("10.0.0.1").narrow), (std::list<int>{4, 5, 6, 7}));
}

TEST(FairShareTest, WithinAGroupOnlyItsOwnSourcesGive) {
  FairShare<int> table;
  fill(table, {{"10.0.0.1", 9}, {"2001:db8:1:1::1", 3}, {"2001:db8:1:2::1", 1}});
  // The group's share is full: the newcomer takes from its group's largest, never from the
  // larger IPv4 holder outside it.
  EXPECT_EQ(table.oldest_displaced_within_group(of("2001:db8:1:3::1")), 9);
  EXPECT_EQ(table.oldest_displaced_within_group(of("2001:db8:1:1::5")), std::nullopt);
  EXPECT_EQ(table.oldest_displaced_within_group(of("2001:db8:9::1")), std::nullopt);
}

}  // namespace
}  // namespace zor::base
