#include "quic/byte_queue.h"

#include <gtest/gtest.h>

#include <numeric>

namespace zor::quic::detail {
namespace {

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

}  // namespace
}  // namespace zor::quic::detail
