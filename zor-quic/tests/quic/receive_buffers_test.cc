#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "zor/quic/stream.h"

namespace zor::quic {
namespace {

std::set<const std::uint8_t*> storage_of(const std::vector<Bytes>& buffers) {
  std::set<const std::uint8_t*> out;
  for (const Bytes& buffer : buffers) out.insert(buffer.data());
  return out;
}

// More than the default 16 MiB comes back once a keeper has asked for room, and a later, smaller
// ask does not shrink that room. The pool is the process's: the buffers given back last are the
// ones taken first, whatever other tests left in it.
TEST(ReceiveBuffersTest, KeepsAllAKeeperAskedRoomFor) {
  constexpr std::size_t kCount = 300;  // above the default of 256 blocks
  keep_receive_buffers(std::size_t{1} << 30);
  keep_receive_buffers(kReceiveBlock);
  std::vector<Bytes> buffers;
  for (std::size_t i = 0; i < kCount; ++i) {
    buffers.push_back(take_receive_buffer());
    ASSERT_EQ(buffers.back().capacity(), kReceiveBlock);
    ASSERT_TRUE(buffers.back().empty());
    buffers.back().assign(kReceiveBlock / 2, static_cast<std::uint8_t>(i));
  }
  const auto given = storage_of(buffers);
  ASSERT_EQ(given.size(), kCount);
  for (Bytes& buffer : buffers) give_back_receive_buffer(std::move(buffer));
  // Whatever the pool did not keep was freed: these allocations would get that memory back, so
  // it cannot pass for pooled memory below.
  std::vector<Bytes> plain(kCount);
  for (Bytes& buffer : plain) buffer.reserve(kReceiveBlock);

  std::vector<Bytes> again;
  for (std::size_t i = 0; i < kCount; ++i) {
    again.push_back(take_receive_buffer());
    EXPECT_TRUE(again.back().empty());
    EXPECT_EQ(again.back().capacity(), kReceiveBlock);
  }
  EXPECT_EQ(storage_of(again), given);
}

TEST(ReceiveBuffersTest, BuffersOfAnotherSizeAreNotKept) {
  Bytes block = take_receive_buffer();
  const std::uint8_t* block_storage = block.data();
  give_back_receive_buffer(std::move(block));
  Bytes small;
  small.reserve(kReceiveBlock / 2);
  give_back_receive_buffer(std::move(small));
  Bytes taken = take_receive_buffer();
  EXPECT_EQ(taken.data(), block_storage);
  EXPECT_EQ(taken.capacity(), kReceiveBlock);
}

}  // namespace
}  // namespace zor::quic
