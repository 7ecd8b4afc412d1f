#include "quic/byte_queue.h"

#include <gtest/gtest.h>

#include <numeric>

#include "zor/quic/stream.h"

namespace zor::quic::detail {
namespace {

using quic::give_back_receive_buffer;
using quic::kReceiveBlock;
using quic::take_receive_buffer;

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

// A block handed on belongs to its taker: what arrives later never lands in it, and a block given
// back after use serves later appends without its old bytes showing.
TEST(ByteQueueTest, WholeBlocksAreHandedOnAndStayIntact) {
  ByteQueue queue;
  std::vector<std::uint8_t> data(4 * kReceiveBlock);
  std::iota(data.begin(), data.end(), std::uint8_t{3});
  auto part = [&](std::size_t from, std::size_t n) {
    return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(from),
                                     data.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  queue.append(part(0, kReceiveBlock + 100));
  std::vector<std::uint8_t> first = queue.take(kReceiveBlock);
  EXPECT_EQ(first.capacity(), kReceiveBlock);
  queue.append(part(kReceiveBlock + 100, kReceiveBlock));
  EXPECT_EQ(first, part(0, kReceiveBlock));

  give_back_receive_buffer(std::move(first));
  queue.append(part(2 * kReceiveBlock + 100, 2 * kReceiveBlock - 100));
  std::vector<std::uint8_t> rest;
  while (queue.size() > 0) {
    std::vector<std::uint8_t> chunk = queue.take(kReceiveBlock);
    ASSERT_FALSE(chunk.empty());
    rest.insert(rest.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(rest, part(kReceiveBlock, 3 * kReceiveBlock));
}

// A read of about a block that cannot take the block itself (the front was read partly) copies
// into a pooled block, so that a history of such chunks also gives warm memory back; a small read
// gets a buffer of its own size. The pool is the process's: the block given back last comes first.
TEST(ByteQueueTest, BlockSizedCopiesLandInPooledBlocks) {
  ByteQueue queue;
  std::vector<std::uint8_t> data(kReceiveBlock);
  std::iota(data.begin(), data.end(), std::uint8_t{5});
  queue.append(data);
  const std::vector<std::uint8_t> head = queue.take(10);
  EXPECT_LT(head.capacity(), kReceiveBlock);

  quic::Bytes pooled = take_receive_buffer();
  const std::uint8_t* storage = pooled.data();
  give_back_receive_buffer(std::move(pooled));
  const std::vector<std::uint8_t> rest = queue.take(kReceiveBlock);
  EXPECT_EQ(rest.data(), storage);
  EXPECT_EQ(rest.capacity(), kReceiveBlock);
  EXPECT_EQ(rest, std::vector<std::uint8_t>(data.begin() + 10, data.end()));
}

}  // namespace
}  // namespace zor::quic::detail
