#include "zor/relay/write_queue.h"

#include <gtest/gtest.h>

namespace zor::relay {
namespace {

TEST(WriteQueueTest, DropsPastItsBoundAndHandsOutWholeFrames) {
  const Key key{};
  const std::vector<std::uint8_t> body(100, 1);
  const std::size_t frame = kHeaderSize + key.size() + body.size();
  WriteQueue queue(3 * frame);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.push(FrameType::kReceive, key, body));
  EXPECT_FALSE(queue.push(FrameType::kReceive, key, body));
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_EQ(queue.bytes(), 3 * frame);

  std::vector<std::uint8_t> out;
  queue.take(out, 2 * frame + 1);
  EXPECT_EQ(out.size(), 2 * frame);
  auto decoded = decode_frame(Sender::kRelay, out);
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
  EXPECT_EQ((*decoded)->frame.body.size(), body.size());
  // At least one frame, even past `max`.
  out.clear();
  queue.take(out, 1);
  EXPECT_EQ(out.size(), frame);
  EXPECT_TRUE(queue.empty());

  // A lower bound holds for what comes next; clear() empties it.
  queue.set_max_bytes(frame);
  EXPECT_TRUE(queue.push(FrameType::kPing, {}, std::vector<std::uint8_t>(kPingSize, 0)));
  EXPECT_FALSE(queue.push(FrameType::kReceive, key, body));
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.bytes(), 0u);
}

// Pushes and takes interleaved, as a writer drains while a reader refills: every frame comes out
// once, whole and in order, whatever part of the queue each take leaves behind.
TEST(WriteQueueTest, KeepsOrderWhileTakesAndPushesInterleave) {
  WriteQueue queue(1 << 20);
  std::vector<std::uint8_t> out;
  std::size_t pushed = 0;
  std::size_t seen = 0;
  auto drain_one_batch = [&](std::size_t max) {
    out.clear();
    queue.take(out, max);
    std::span<const std::uint8_t> rest(out);
    while (!rest.empty()) {
      auto decoded = decode_frame(Sender::kRelay, rest);
      ASSERT_TRUE(decoded.has_value() && decoded->has_value());
      const auto& body = (*decoded)->frame.body;
      ASSERT_EQ(body.size(), 1 + seen % 1400);
      EXPECT_EQ(body.front(), static_cast<std::uint8_t>(seen));
      ++seen;
      rest = rest.subspan((*decoded)->size);
    }
  };
  const Key key{};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < round % 7 + 1; ++i, ++pushed) {
      const std::vector<std::uint8_t> body(1 + pushed % 1400, static_cast<std::uint8_t>(pushed));
      ASSERT_TRUE(queue.push(FrameType::kReceive, key, body));
    }
    drain_one_batch(round % 3 == 0 ? 1 : 4000);
  }
  for (int i = 0; i < 2000 && !queue.empty(); ++i) drain_one_batch(64 * 1024);
  EXPECT_EQ(seen, pushed);
  EXPECT_EQ(queue.bytes(), 0u);
}

}  // namespace
}  // namespace zor::relay
