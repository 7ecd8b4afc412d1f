/*
 * Exercises the pairing frame reader and writer over an in-memory stream, where a frame is a
 * 4-byte big-endian length followed by the payload. A test either writes a frame and feeds the
 * bytes back to the reader, feeds raw hex to the reader alone, or checks the writer's refusals.
 * The bytes recorded as written and those left unread show how far a call got before it stopped.
 * Errors are compared by their full text, which keeps a bad length or tag apart from a stream that
 * ended or was reset in a named step.
 */
#include "zor/net/pairing/frame_io.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex_bytes.h"
#include "support/memory_stream.h"
#include "support/payload_builder.h"
#include "zor/quic/connection/stream.h"

namespace zor::net::pairing {
namespace {

using testing::hex_bytes;
using testing::MemoryStream;
using testing::run_awaitable;

// The ceremony reads and writes the QUIC layer's stream halves as they are.
static_assert(PairRecvStream<quic::RecvStream>);
static_assert(PairSendStream<quic::SendStream>);
// MemoryStream has to meet both concepts too, since the tests below pass it as either stream half.
static_assert(PairRecvStream<MemoryStream>);
static_assert(PairSendStream<MemoryStream>);

TEST(PairFrameIo, WriteThenReadRoundTrip) {
  MemoryStream stream;
  auto wrote = run_awaitable(write_pair_frame(stream, encode_announce(42)));
  ASSERT_TRUE(wrote.has_value());
  // Length 9 is the tag byte 02 plus the 8-byte big-endian epoch, 42 = 0x2a; the prefix does not
  // count its own 4 bytes.
  EXPECT_EQ(stream.written(), hex_bytes("0000000902000000000000002a"));

  stream.feed(stream.written());
  auto read = run_awaitable(read_pair_frame(stream));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->kind(), PairMessage::Kind::Announce);
  EXPECT_EQ(read->get_if<PairMessage::Announce>()->epoch, 42u);
  // Nothing may be left over, or the next read on the same stream would start in the middle of a
  // frame.
  EXPECT_EQ(stream.unread(), 0u);
}

TEST(PairFrameIo, ReaderRefusesLengthsOutOfRangeAndReadsNoFurther) {
  struct Row {
    const char* header;
    const char* text;
  };
  // 0 and 0x00010001 = 65537 lie just outside the accepted range of 1 to 65536; the last row is
  // the largest value the prefix can hold, and must be printed as unsigned.
  const Row rows[] = {
      {"00000000", "frame length 0 out of range"},
      {"00010001", "frame length 65537 out of range"},
      {"00011170", "frame length 70000 out of range"},
      {"ffffffff", "frame length 4294967295 out of range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    MemoryStream stream;
    stream.feed(hex_bytes(row.header));
    // These 100 bytes stand where a body would be. They must all be unread at the end, so the
    // length has to be refused before any of the body is taken.
    stream.feed(proto::Bytes(100, 0x06));
    auto read = run_awaitable(read_pair_frame(stream));
    ASSERT_FALSE(read.has_value());
    ASSERT_EQ(read.error().kind(), PairError::Kind::Protocol);
    EXPECT_EQ(read.error().to_string(), std::string("pairing wire protocol error: ") + row.text);
    EXPECT_EQ(stream.unread(), 100u);
  }
}

TEST(PairFrameIo, ReaderTakesTheLargestFrame) {
  // One tag byte, a 4-byte inner length and 65531 bytes of message: 1 + 4 + 65531 = 65536, exactly
  // the limit.
  const proto::Bytes payload = testing::PayloadBuilder{}.u8(3).u32(65531).fill(65531, 7).bytes;
  ASSERT_EQ(payload.size(), PAIR_FRAME_MAX);
  MemoryStream stream;
  ASSERT_TRUE(run_awaitable(write_pair_frame(stream, payload)).has_value());
  stream.feed(stream.written());
  auto read = run_awaitable(read_pair_frame(stream));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->get_if<PairMessage::Spake1>()->msg.size(), 65531u);
}

TEST(PairFrameIo, ReaderPassesDecodeErrorsOn) {
  MemoryStream stream;
  // Length 1 is in range, so the frame is read whole and the failure comes from decoding the tag.
  stream.feed(hex_bytes("0000000108"));
  auto read = run_awaitable(read_pair_frame(stream));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().to_string(), "pairing wire protocol error: unknown frame tag 8");
}

TEST(PairFrameIo, ReadFailuresNameTheirStep) {
  struct Row {
    const char* name;
    const char* bytes;
    const char* text;
  };
  // No bytes at all and half a length give the same text. The last row announces 10 bytes and
  // supplies two, so it gets past the length and fails in the body.
  const Row rows[] = {
      {"nothing", "", "pairing wire io: read len: stream ended early"},
      {"half a length", "0000", "pairing wire io: read len: stream ended early"},
      {"short body", "0000000a0200", "pairing wire io: read body: stream ended early"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryStream stream;
    stream.feed(hex_bytes(row.bytes));
    auto read = run_awaitable(read_pair_frame(stream));
    ASSERT_FALSE(read.has_value());
    ASSERT_EQ(read.error().kind(), PairError::Kind::Io);
    EXPECT_EQ(read.error().to_string(), row.text);
  }
}

TEST(PairFrameIo, WriterRefusesPayloadsNoReaderTakes) {
  struct Row {
    std::size_t size;
    const char* text;
  };
  const Row rows[] = {
      {0, "pairing wire protocol error: frame length 0 out of range"},
      {65537, "pairing wire protocol error: frame length 65537 out of range"},
      {70000, "pairing wire protocol error: frame length 70000 out of range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    MemoryStream stream;
    auto wrote = run_awaitable(write_pair_frame(stream, proto::Bytes(row.size, 7)));
    ASSERT_FALSE(wrote.has_value());
    EXPECT_EQ(wrote.error().to_string(), row.text);
    // The size is checked before the prefix goes out; a prefix already sent would leave the peer
    // waiting for a body that never comes.
    EXPECT_TRUE(stream.written().empty());
  }
}

TEST(PairFrameIo, WriteFailuresNameTheirStep) {
  MemoryStream len_fails;
  len_fails.fail_writes_from(0);
  auto first = run_awaitable(write_pair_frame(len_fails, encode_done(true)));
  ASSERT_FALSE(first.has_value());
  ASSERT_EQ(first.error().kind(), PairError::Kind::Io);
  EXPECT_EQ(first.error().to_string(), "pairing wire io: write len: stream reset by peer");

  MemoryStream body_fails;
  // Length and body are separate writes, counted from 0, so this lets the length through and fails
  // the body. Only the prefix 00000002 is then recorded, for the tag and flag of the done message.
  body_fails.fail_writes_from(1);
  auto second = run_awaitable(write_pair_frame(body_fails, encode_done(true)));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), "pairing wire io: write body: stream reset by peer");
  EXPECT_EQ(body_fails.written(), hex_bytes("00000002"));
}

}  // namespace
}  // namespace zor::net::pairing
