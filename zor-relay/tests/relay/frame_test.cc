// The relay link's frame codec: round trips for every type, and the refusals that end a link.
#include "zor/relay/frame.h"

#include <gtest/gtest.h>

namespace zor::relay {
namespace {

// Callers give key and body different fill values, so that a decoder which split the payload at
// the wrong place would return visibly wrong bytes.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill) {
  return std::vector<std::uint8_t>(n, fill);
}

// Each row pairs a type with a sender allowed to send it, since decode_frame judges a type by who
// sent it. The two send rows sit at the ends of the allowed body length, 1 and kMaxDatagram.
TEST(FrameTest, EveryTypeRoundTripsFromItsSender) {
  const auto key = bytes(kKeySize, 0xaa);
  struct Row {
    const char* name;
    Sender sender;
    FrameType type;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> body;
  };
  const Row rows[] = {
      {"challenge", Sender::kRelay, FrameType::kChallenge, {}, bytes(32, 1)},
      {"answer", Sender::kClient, FrameType::kAnswer, key, bytes(64, 2)},
      {"welcome", Sender::kRelay, FrameType::kWelcome, {}, {}},
      {"send, smallest", Sender::kClient, FrameType::kSend, key, bytes(1, 3)},
      {"send, largest", Sender::kClient, FrameType::kSend, key, bytes(kMaxDatagram, 4)},
      {"receive", Sender::kRelay, FrameType::kReceive, key, bytes(1200, 5)},
      {"gone", Sender::kRelay, FrameType::kGone, key, {}},
      {"ping from client", Sender::kClient, FrameType::kPing, {}, bytes(8, 6)},
      {"pong from relay", Sender::kRelay, FrameType::kPong, {}, bytes(8, 7)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> wire;
    append_frame(wire, row.type, row.key, row.body);
    // A second frame behind it must stay unread.
    append_frame(wire, FrameType::kPing, {}, bytes(8, 9));
    auto decoded = decode_frame(row.sender, wire);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    ASSERT_TRUE(decoded->has_value());
    // Two layers are unwrapped: the outer one holds an error when the frame is refused, the inner
    // one is empty while bytes are still lacking.
    const Decoded& d = **decoded;
    // The size counts the header too, but not the ping behind: for the answer row it is
    // kHeaderSize plus the key plus 64, which is where the next frame starts.
    EXPECT_EQ(d.size, kHeaderSize + row.key.size() + row.body.size());
    EXPECT_EQ(d.frame.type, row.type);
    EXPECT_EQ(std::vector<std::uint8_t>(d.frame.key.begin(), d.frame.key.end()), row.key);
    EXPECT_EQ(std::vector<std::uint8_t>(d.frame.body.begin(), d.frame.body.end()), row.body);
  }
}

TEST(FrameTest, PartialFramesWaitForMoreBytes) {
  std::vector<std::uint8_t> wire;
  append_frame(wire, FrameType::kSend, bytes(kKeySize, 1), bytes(100, 2));
  // The cuts fall before any byte, inside the header, right after it, and one byte short of the
  // whole frame. Each must give a success holding nothing, not an error, as an error would end a
  // healthy link whose bytes merely arrive in pieces.
  for (std::size_t n : {std::size_t{0}, std::size_t{2}, kHeaderSize, wire.size() - 1}) {
    SCOPED_TRACE(n);
    auto decoded = decode_frame(Sender::kClient, std::span(wire).first(n));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_FALSE(decoded->has_value());
  }
}

TEST(FrameTest, HeadersOutsideTheirBoundsEndTheLink) {
  struct Row {
    const char* name;
    Sender sender;
    // The type, then the payload length with its high byte first; the length covers key and body
    // but not the header. So {2, 0, 96} is an answer of a 32-byte key and a 64-byte signature.
    std::array<std::uint8_t, 3> header;
    const char* error;
  };
  // The rows with a wrong sender carry a length that suits their type, so only the direction can
  // be at fault. Most length rows miss a bound by one: 95 for 96, 9 for 8, 31 for 32.
  const Row rows[] = {
      {"type zero", Sender::kClient, {0, 0, 8}, "relay frame: unknown frame type"},
      {"type past the last", Sender::kRelay, {9, 0, 8}, "relay frame: unknown frame type"},
      {"a client sends a challenge",
       Sender::kClient,
       {1, 0, 32},
       "relay frame: unknown frame type"},
      {"a client sends a receive", Sender::kClient, {5, 0, 40}, "relay frame: unknown frame type"},
      {"a relay sends a send", Sender::kRelay, {4, 0, 40}, "relay frame: unknown frame type"},
      {"a relay sends an answer", Sender::kRelay, {2, 0, 96}, "relay frame: unknown frame type"},
      {"send without a datagram", Sender::kClient, {4, 0, 32}, "relay frame: length out of bounds"},
      {"send one byte too long",
       Sender::kClient,
       {4, static_cast<std::uint8_t>((kMaxPayload + 1) >> 8),
        static_cast<std::uint8_t>(kMaxPayload + 1)},
       "relay frame: length out of bounds"},
      {"send of the largest length",
       Sender::kClient,
       {4, 0xff, 0xff},
       "relay frame: length out of bounds"},
      {"short answer", Sender::kClient, {2, 0, 95}, "relay frame: length out of bounds"},
      {"welcome with a payload", Sender::kRelay, {3, 0, 1}, "relay frame: length out of bounds"},
      {"long ping", Sender::kClient, {7, 0, 9}, "relay frame: length out of bounds"},
      {"short gone", Sender::kRelay, {6, 0, 31}, "relay frame: length out of bounds"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto header = decode_header(row.sender, row.header);
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error().message(), row.error);
    // The whole-frame decoder refuses on the header alone, before any payload is there.
    auto decoded = decode_frame(row.sender, row.header);
    // An error is required here, not the empty success of a partial frame: otherwise a header
    // announcing 0xffff bytes would keep the reader waiting for a payload it must refuse anyway.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), row.error);
  }
}

}  // namespace
}  // namespace zor::relay
