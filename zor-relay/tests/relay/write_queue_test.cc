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

}  // namespace
}  // namespace zor::relay
