#include "quic/memory/byte_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <span>
#include <vector>

#include "zor/quic/memory/block.h"

namespace zor::quic::detail {
namespace {

using quic::Block;
using quic::kStreamBlock;

TEST(ByteQueueTest, KeepsOrderAcrossBlocksAndPartialTakes) {
  ByteQueue queue;
  std::vector<std::uint8_t> data(200'000);
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  // Appends and takes of sizes that straddle the 64 KiB blocks.
  std::size_t appended = 0;
  std::vector<std::uint8_t> out;
  const std::size_t steps[] = {1, 70'000, 3, 65'536, 64'460};
  for (std::size_t step : steps) {
    queue.append(std::span(data).subspan(appended, step));
    appended += step;
    queue.take_into(out, step / 2 + 1);
    EXPECT_EQ(queue.size(), appended - out.size());
  }
  queue.take_into(out, queue.size() + 10);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(out, data);
}

TEST(ByteQueueTest, ClearReportsWhatWasDropped) {
  ByteQueue queue;
  std::vector<std::uint8_t> data(100'000, 7);
  queue.append(data);
  EXPECT_EQ(queue.take(10).size(), 10u);
  EXPECT_EQ(queue.clear(), 99'990u);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(queue.take(5).empty());
  queue.append(data);
  EXPECT_EQ(queue.take(100'000), data);
}

// A block handed on belongs to its taker: what arrives later never lands in it, and its slot,
// once dropped, serves later appends without its old bytes showing.
TEST(ByteQueueTest, WholeBlocksAreHandedOnAndStayIntact) {
  ByteQueue queue;
  std::vector<std::uint8_t> data(4 * kStreamBlock);
  std::iota(data.begin(), data.end(), std::uint8_t{3});
  auto part = [&](std::size_t from, std::size_t n) { return std::span(data).subspan(from, n); };
  queue.append(part(0, kStreamBlock + 100));
  Block first = queue.take_block(2 * kStreamBlock);
  EXPECT_TRUE(first.pooled());
  const std::uint8_t* storage = first.data();
  queue.append(part(kStreamBlock + 100, kStreamBlock));
  EXPECT_TRUE(std::ranges::equal(first.bytes(), part(0, kStreamBlock)));
  EXPECT_EQ(first.data(), storage);

  first = Block();
  queue.append(part(2 * kStreamBlock + 100, 2 * kStreamBlock - 100));
  std::vector<std::uint8_t> rest;
  while (queue.size() > 0) {
    Block chunk = queue.take_block(kStreamBlock);
    ASSERT_FALSE(chunk.empty());
    rest.insert(rest.end(), chunk.bytes().begin(), chunk.bytes().end());
  }
  EXPECT_TRUE(std::ranges::equal(rest, part(kStreamBlock, 3 * kStreamBlock)));
}

// A block read that cannot take the front block itself copies: into a slot for about a block,
// into a heap block of its own size for a small read, so that a history of small chunks does not
// hold a slot for each. A block read takes at most a block, whatever it asks for.
TEST(ByteQueueTest, BlockReadsThatCannotTakeTheBlockCopy) {
  ByteQueue queue;
  std::vector<std::uint8_t> data(3 * kStreamBlock);
  std::iota(data.begin(), data.end(), std::uint8_t{5});
  queue.append(data);
  struct Case {
    const char* name;
    std::size_t asked;
    std::size_t size;
    std::size_t capacity;
  };
  const Case cases[] = {
      {"small", 10, 10, 10},
      {"across two blocks", kStreamBlock, kStreamBlock, kStreamBlock},
      {"more than a block asked", 3 * kStreamBlock, kStreamBlock, kStreamBlock},
      {"the rest", 3 * kStreamBlock, kStreamBlock - 10, kStreamBlock},
  };
  std::size_t taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Block block = queue.take_block(c.asked);
    EXPECT_EQ(block.size(), c.size);
    EXPECT_EQ(block.capacity(), c.capacity);
    EXPECT_TRUE(std::ranges::equal(block.bytes(), std::span(data).subspan(taken, c.size)));
    taken += block.size();
  }
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(queue.take_block(kStreamBlock).empty());
}

}  // namespace
}  // namespace zor::quic::detail
