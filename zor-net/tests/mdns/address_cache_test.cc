// The querier's cache: entries live until their TTL, goodbyes remove them, and it never grows past
// its capacity. Time is given, never read.
#include "mdns/address_cache.h"

#include <gtest/gtest.h>

namespace zor::net::mdns {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using std::chrono::seconds;

const AddressCache::Clock::time_point t0{};

quic::PublicKeyBytes key(std::uint8_t fill) {
  quic::PublicKeyBytes k;
  k.fill(fill);
  return k;
}

std::vector<udp::endpoint> addresses(std::uint16_t port) {
  return {udp::endpoint(make_address("198.18.0.1"), port)};
}

TEST(AddressCacheTest, EntriesLiveUntilTheirTtlAndTheLatestRecordWins) {
  AddressCache cache(4);
  cache.put(key(1), addresses(1), t0 + seconds(120), t0);
  EXPECT_EQ(cache.find(key(1), t0 + seconds(119)), addresses(1));
  cache.put(key(1), addresses(2), t0 + seconds(240), t0 + seconds(119));
  EXPECT_EQ(cache.find(key(1), t0 + seconds(200)), addresses(2));
  EXPECT_EQ(cache.find(key(1), t0 + seconds(240)), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.find(key(2), t0), std::nullopt);
}

TEST(AddressCacheTest, GoodbyeRemovesTheEntry) {
  AddressCache cache(4);
  cache.put(key(1), addresses(1), t0 + seconds(120), t0);
  EXPECT_TRUE(cache.erase(key(1)));
  EXPECT_FALSE(cache.erase(key(1)));
  EXPECT_EQ(cache.find(key(1), t0), std::nullopt);
}

TEST(AddressCacheTest, FullCacheDropsExpiredEntriesFirstThenTheOneExpiringFirst) {
  AddressCache cache(3);
  cache.put(key(1), addresses(1), t0 + seconds(10), t0);
  cache.put(key(2), addresses(2), t0 + seconds(300), t0);
  cache.put(key(3), addresses(3), t0 + seconds(200), t0);

  // At 20 s the first entry has expired and makes room.
  cache.put(key(4), addresses(4), t0 + seconds(400), t0 + seconds(20));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find(key(2), t0 + seconds(20)), addresses(2));

  // Nothing has expired: the entry that would expire first (key 3) goes.
  cache.put(key(5), addresses(5), t0 + seconds(400), t0 + seconds(30));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find(key(3), t0 + seconds(30)), std::nullopt);
  for (std::uint8_t k : {2, 4, 5}) EXPECT_TRUE(cache.find(key(k), t0 + seconds(30))) << int(k);

  // Refreshing a known key never evicts another.
  cache.put(key(2), addresses(6), t0 + seconds(500), t0 + seconds(30));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find(key(2), t0 + seconds(30)), addresses(6));
}

TEST(AddressCacheTest, ManyKeysStayWithinCapacity) {
  AddressCache cache(16);
  for (int i = 0; i < 1000; ++i) {
    quic::PublicKeyBytes k{};
    k[0] = static_cast<std::uint8_t>(i);
    k[1] = static_cast<std::uint8_t>(i >> 8);
    cache.put(k, addresses(static_cast<std::uint16_t>(i + 1)), t0 + seconds(120 + i), t0);
    ASSERT_LE(cache.size(), 16u);
  }
}

}  // namespace
}  // namespace zor::net::mdns
