#include "zor/base/keyed_hash.h"

#include <gtest/gtest.h>

#include <set>

namespace zor::base {
namespace {

TEST(KeyedHashTest, SameBytesSameHashAndKeysAlikeUpFrontStillSpread) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  EXPECT_EQ(KeyedHash{}(key), KeyedHash{}(key));
  // Keys that share their first 8 bytes (a guess at an unkeyed hash) land apart.
  std::set<std::size_t> hashes;
  for (int i = 0; i < 256; ++i) {
    key[31] = static_cast<std::uint8_t>(i);
    hashes.insert(KeyedHash{}(key) % 1024);
  }
  EXPECT_GT(hashes.size(), 200u);
  // The empty input and a one-byte input hash too, and differently.
  const std::uint8_t one = 0;
  EXPECT_NE(keyed_hash({}), keyed_hash({&one, 1}));
}

}  // namespace
}  // namespace zor::base
