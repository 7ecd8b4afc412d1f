/*
 * Checks the exact bytes the frame functions hand to a ByteWriter, and the errors they return. The
 * writing tests use ScriptedWriter, which keeps the bytes and counts the calls, and take their
 * expected length prefix from frame_of instead of the code under test. Paths that must succeed
 * mostly go through written(); tests of a refusal or a failing writer build their own
 * ScriptedWriter, since they need its counters after the error.
 */
#include "zor/daemon/subscriber/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/capture.h"
#include "zor/daemon/subscriber/msg.h"

namespace zor::daemon {
namespace {

using testing::frame_of;
using testing::ScriptedWriter;

constexpr std::string_view kRemoteId =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 2^64 - 1 fits neither a signed 64-bit integer nor, exactly, a double, so a number that takes a
// detour through either would be printed wrong.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Returns all the bytes written for one envelope, which must be flushed exactly once. The checks
// are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
std::string written(const Envelope& envelope) {
  ScriptedWriter writer;
  EXPECT_TRUE(write_json_frame(writer, envelope).has_value());
  EXPECT_EQ(writer.flush_calls, 1u);
  return writer.bytes;
}

// An envelope whose compact body is exactly `size` bytes.
Envelope envelope_with_body_size(std::size_t size) {
  // With an empty payload string only the fixed text is left, 46 bytes, and each 'a' adds one byte
  // as it needs no escape: size 100 gives 54 letters. A size below the overhead would wrap round,
  // since the subtraction is unsigned.
  const std::size_t overhead = Envelope("k", "").to_json().dump().size();
  return Envelope("k", std::string(size - overhead, 'a'));
}

// The expected bodies are spelled out, not built from to_json(), so a change of key order, spacing
// or number format shows up.
TEST(FrameTest, MessagesAreWrittenAsCompactJsonWithKeysInFieldOrder) {
  const std::vector<std::uint8_t> chunk{'f', 'o', 'o', 'b', 'a', 'r'};
  const struct {
    const char* name;
    Envelope envelope;
    std::string body;
  } kCases[] = {
      {"presence",
       NetPresenceEvent{
           .seq = 0, .kind = "connected", .conn_id = 1, .remote_id_hex = std::string(kRemoteId)}
           .into_envelope(),
       R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":")" +
           std::string(kRemoteId) + R"("}})"},
      {"presence, largest numbers",
       NetPresenceEvent{.seq = kMax,
                        .kind = "disconnected",
                        .conn_id = kMax,
                        .remote_id_hex = std::string(kRemoteId)}
           .into_envelope(),
       R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":18446744073709551615,"kind":"disconnected","conn_id":18446744073709551615,"remote_id_hex":")" +
           std::string(kRemoteId) + R"("}})"},
      {"stream data", NetStreamData::into_envelope(7, 3, chunk),
       R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":7,"seq":3,"data_b64":"Zm9vYmFy"}})"},
      {"stream data, empty chunk", NetStreamData::into_envelope(1, 0, {}),
       R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":1,"seq":0,"data_b64":""}})"},
      {"stream data, largest numbers", NetStreamData::into_envelope(kMax, kMax, chunk),
       R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":18446744073709551615,"seq":18446744073709551615,"data_b64":"Zm9vYmFy"}})"},
      {"stream end", NetStreamEof::into_envelope(7, 4),
       R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":7,"next_seq":4}})"},
      {"stream end, no data", NetStreamEof::into_envelope(2, 0),
       R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":2,"next_seq":0}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.envelope.protocol_version, 1u);
    EXPECT_EQ(written(c.envelope), frame_of(c.body));
  }
}

TEST(FrameTest, BodyIsTheEnvelopesCompactJsonWhateverItsTextsHold) {
  // Plain texts are copied straight into the body and everything else is left to the JSON
  // serialiser; either way the body must be exactly the envelope's own compact form.
  using nlohmann::ordered_json;
  const struct {
    const char* name;
    Envelope envelope;
  } kCases[] = {
      {"quote and backslash", Envelope("k", ordered_json{{"t", "a\"b\\c"}})},
      {"control characters", Envelope("k", ordered_json{{"t", std::string("a\x01\n\x1f", 4)}})},
      {"delete", Envelope("k", ordered_json{{"t", "a\x7f"}})},
      {"beyond ASCII", Envelope("k", ordered_json{{"t", "\xc3\xa9\xe2\x80\x94\xe2\x80\xa8"}})},
      {"key that needs escaping", Envelope("k", ordered_json{{"a\"b", "plain"}})},
      {"nested values and numbers",
       Envelope("k", ordered_json{{"o", ordered_json{{"x", "y\""}}},
                                  {"a", ordered_json::array({1, "two", nullptr})},
                                  {"n", -3},
                                  {"f", 1.5},
                                  {"b", true}})},
      {"kind that needs escaping", Envelope("k\"ind", ordered_json::object())},
      {"payload that is not an object", Envelope("k", ordered_json::array({"x\"y"}))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The expected text comes from the serialiser itself, so these cases check that the writer
    // agrees with to_json().
    EXPECT_EQ(written(c.envelope), frame_of(c.envelope.to_json().dump()));
  }
}

// 0x010203 differs in each byte, so a swapped order cannot pass, and a body of kMaxFrameBody bytes
// must still be accepted. The header strings need the explicit length 4 because their zero bytes
// would otherwise end them early.
TEST(FrameTest, LengthIsFourBytesBigEndian) {
  const struct {
    std::size_t body_size;
    std::string header;
  } kCases[] = {
      {100, std::string("\x00\x00\x00\x64", 4)},
      {0x010203, std::string("\x00\x01\x02\x03", 4)},
      {kMaxFrameBody, std::string("\x01\x00\x00\x00", 4)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body_size);
    const std::string bytes = written(envelope_with_body_size(c.body_size));
    ASSERT_EQ(bytes.size(), 4 + c.body_size);
    EXPECT_EQ(bytes.substr(0, 4), c.header);
  }
}

// One byte past the limit is enough to be refused. The counters must stay at zero because a length
// sent without its body would leave the reader out of step with later frames.
TEST(FrameTest, OversizeBodyIsRefusedBeforeAnythingIsWritten) {
  ScriptedWriter writer;
  const auto result = write_json_frame(writer, envelope_with_body_size(kMaxFrameBody + 1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, FrameErrorKind::kTooLarge);
  EXPECT_EQ(frame_error_text(result.error()), "frame too large: 16777217 bytes");
  EXPECT_EQ(writer.write_calls, 0u);
  EXPECT_EQ(writer.flush_calls, 0u);
}

// The byte 0xff never occurs in UTF-8, and nlohmann's dump() throws on it by default; the caller
// must get a kSerialize error value instead.
TEST(FrameTest, TextThatIsNotUtf8IsASerialisationErrorAndWritesNothing) {
  ScriptedWriter writer;
  const NetPresenceEvent event{
      .seq = 0, .kind = "connected", .conn_id = 1, .remote_id_hex = "ab\xff"};
  const auto result = write_json_frame(writer, event.into_envelope());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, FrameErrorKind::kSerialize);
  EXPECT_NE(frame_error_text(result.error()).find("invalid UTF-8"), std::string::npos);
  EXPECT_EQ(writer.write_calls, 0u);
}

TEST(FrameTest, StreamDataFrameIsTheEnvelopesFrameInOneWrite) {
  const struct {
    std::uint64_t stream_id, seq;
    // Sizes 0 to 3 cover each base64 remainder; of the large ones, 65'531 leaves 2 bytes over and
    // 65'536 leaves 1.
    std::size_t size;
  } kCases[] = {{1, 0, 0},        {7, 3, 1}, {7, 4, 2}, {2, 9, 3}, {2, 10, 7}, {kMax, kMax, 65'531},
                {3, 4096, 65'536}};
  // A fixed start value gives the same bytes on each run. Bits 16 to 23 are taken because the low
  // bits of such a generator repeat after a short cycle.
  std::uint32_t state = 99;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes");
    std::vector<std::uint8_t> chunk(c.size);
    for (auto& b : chunk) {
      state = state * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(state >> 16);
    }
    ScriptedWriter writer;
    ASSERT_TRUE(write_stream_data_frame(writer, c.stream_id, c.seq, chunk).has_value());
    EXPECT_EQ(writer.write_calls, 1u);
    EXPECT_EQ(writer.flush_calls, 1u);
    EXPECT_EQ(writer.bytes, written(NetStreamData::into_envelope(c.stream_id, c.seq, chunk)));
  }
}

TEST(FrameTest, WriterErrorsAreReturnedAtTheStepThatFailed) {
  const Envelope envelope = NetStreamEof::into_envelope(1, 1);
  const std::string whole = frame_of(envelope.to_json().dump());
  const struct {
    const char* name;
    // With nullopt no write fails; 0 fails the first, which must leave no bytes and skip the
    // flush.
    std::optional<std::size_t> fail_write_call;
    bool fail_flush;
    std::string bytes_before_error;
    std::size_t flush_calls;
  } kCases[] = {
      {"frame", 0, false, "", 0},
      {"flush", std::nullopt, true, whole, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedWriter writer;
    writer.fail_write_call = c.fail_write_call;
    writer.fail_flush = c.fail_flush;
    const auto result = write_json_frame(writer, envelope);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FrameErrorKind::kIo);
    EXPECT_EQ(result.error().io, std::errc::broken_pipe);
    EXPECT_EQ(writer.bytes, c.bytes_before_error);
    EXPECT_EQ(writer.flush_calls, c.flush_calls);
  }
}

TEST(FrameTest, OperatingSystemErrorTextIsKept) {
  // EPIPE is 32 on Linux, and the system category supplies the words before the number.
  const FrameError error{.kind = FrameErrorKind::kIo,
                         .io = std::error_code(EPIPE, std::system_category())};
  EXPECT_EQ(frame_error_text(error), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace zor::daemon
