// Which of a key's links receives what a sender sends: a few links per key at most, the newest
// winning; each sender kept on one holder while the holders stay; a holder that comes or goes
// moving only the senders it takes or had.
#include "holder_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "zor/base/keyed_hash.h"

namespace zor::relay {
namespace {

struct Link {
  std::uint64_t serial;
};

Key key_of(std::uint8_t fill) {
  Key key;
  key.fill(fill);
  return key;
}

// Hashes of `count` senders' keys, as the relay computes them at each sender's login.
std::vector<std::uint64_t> senders(int count) {
  std::vector<std::uint64_t> out;
  for (int i = 0; i < count; ++i) {
    Key key{};
    key[0] = static_cast<std::uint8_t>(i);
    key[1] = static_cast<std::uint8_t>(i >> 8);
    out.push_back(base::keyed_hash(key));
  }
  return out;
}

using Choices = std::map<std::uint64_t, const Link*>;

Choices choices(const HolderTable<Link>& table, const Key& key,
                const std::vector<std::uint64_t>& from) {
  Choices out;
  for (const auto sender : from) out[sender] = table.holder(key, sender);
  return out;
}

TEST(HolderTableTest, AKeyHoldsAFewLinksAndTheNewestWins) {
  std::vector<Link> links;
  for (std::uint64_t i = 0; i < 10; ++i) links.push_back({i});
  HolderTable<Link> table(4);
  const Key key = key_of(1);
  EXPECT_EQ(table.holder(key, 7), nullptr);
  for (auto& link : links) {
    // Each login past the fourth closes the key's oldest link before the new one holds it.
    if (Link* oldest = table.oldest_if_full(key)) table.remove(key, oldest);
    table.add(key, &link);
  }
  const auto held = table.links(key);
  ASSERT_EQ(held.size(), 4u);
  EXPECT_EQ(held.front(), &links[6]);
  EXPECT_EQ(held.back(), &links[9]);
  EXPECT_EQ(table.oldest_if_full(key), &links[6]);
  // Other keys are their own.
  EXPECT_EQ(table.oldest_if_full(key_of(2)), nullptr);
  EXPECT_EQ(table.keys(), 1u);
  for (auto* link : std::vector<Link*>(held.begin(), held.end())) table.remove(key, link);
  EXPECT_EQ(table.keys(), 0u);
  EXPECT_EQ(table.holder(key, 7), nullptr);
}

TEST(HolderTableTest, SendersStayWithTheirHolderAndOnlyTheMovedOnesMove) {
  std::vector<Link> links = {{10}, {11}, {12}, {13}};
  HolderTable<Link> table(4);
  const Key key = key_of(3);
  const auto from = senders(1000);

  table.add(key, &links[0]);
  for (const auto& [sender, holder] : choices(table, key, from)) EXPECT_EQ(holder, &links[0]);

  for (int i = 1; i < 3; ++i) table.add(key, &links[i]);
  const Choices three = choices(table, key, from);
  // The same answer every time, and every holder takes a share.
  EXPECT_EQ(choices(table, key, from), three);
  std::map<const Link*, int> share;
  for (const auto& [sender, holder] : three) ++share[holder];
  ASSERT_EQ(share.size(), 3u);
  for (const auto& [holder, count] : share) EXPECT_GT(count, 50) << holder->serial;

  // A fourth takes some senders, each from wherever it was; the others stay.
  table.add(key, &links[3]);
  const Choices four = choices(table, key, from);
  int moved = 0;
  for (const auto& [sender, holder] : four) {
    if (holder != three.at(sender)) {
      EXPECT_EQ(holder, &links[3]);
      ++moved;
    }
  }
  EXPECT_GT(moved, 0);
  EXPECT_LT(moved, 750);

  // One that leaves hands only its own senders on; another key's changes move none.
  table.remove(key, &links[1]);
  Link other{99};
  table.add(key_of(4), &other);
  const Choices after = choices(table, key, from);
  for (const auto& [sender, holder] : after) {
    if (four.at(sender) != &links[1]) {
      EXPECT_EQ(holder, four.at(sender));
    } else {
      EXPECT_NE(holder, &links[1]);
    }
  }
}

}  // namespace
}  // namespace zor::relay
