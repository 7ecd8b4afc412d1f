// The subscriber frame: an envelope as compact JSON behind its length.
//
//   +---------------------------+----------------------------------------+
//   | body length: u32, big end | body: the envelope as compact UTF-8 JSON |
//   +---------------------------+----------------------------------------+
//
// The length counts the body only; a body is at most kMaxFrameBody bytes. Frames follow one
// another with nothing between them. Nothing in this system reads frames, so the writer alone
// fixes the format.
//
//   if (auto r = write_json_frame(writer, envelope); !r) drop(frame_error_text(r.error()));
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "zor/daemon/subscriber/msg.h"

namespace zor::daemon {

inline constexpr std::size_t kMaxFrameBody = 16 * 1024 * 1024;

using WriteResult = std::expected<void, std::error_code>;

// A blocking byte-stream sink. Not thread-safe: its owner serialises the calls.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes every byte or fails; interrupted and short writes continue inside.
  virtual WriteResult write_all(std::string_view bytes) = 0;
  virtual WriteResult flush() = 0;
};

enum class FrameErrorKind {
  kSerialize,  // the envelope holds a text that is not UTF-8; nothing was written
  kTooLarge,   // the body is longer than kMaxFrameBody; nothing was written
  kIo,         // the writer failed; a partial frame may have been written
};

struct FrameError {
  FrameErrorKind kind;
  std::size_t body_len = 0;  // kTooLarge
  std::error_code io{};      // kIo
  std::string detail{};      // kSerialize: the serialiser's own message
};

// kSerialize: the serialiser's message; kTooLarge: "frame too large: {} bytes";
// kIo: the operating system's text.
std::string frame_error_text(const FrameError& error);

// Serialises the whole body before writing anything, then writes length and body (in one
// write) and flushes.
// The caller has exclusive use of `writer` for the call.
std::expected<void, FrameError> write_json_frame(ByteWriter& writer, const Envelope& envelope);

// The same frames built into `frame` (length header included) without writing them, for a
// writer that sends them later; on an error `frame` is left empty.
std::expected<void, FrameError> build_json_frame(const Envelope& envelope, std::string& frame);
std::expected<void, FrameError> build_stream_data_frame(std::uint64_t stream_id, std::uint64_t seq,
                                                        std::span<const std::uint8_t> bytes,
                                                        std::string& frame);
// The stream data frame in two steps, for a writer that encodes on a thread of its own: the
// first builds the frame up to the Base64 text of `size` bytes (refusing a frame too large, which
// leaves `frame` empty), the second writes the text of those `size` bytes and completes it.
std::expected<void, FrameError> begin_stream_data_frame(std::uint64_t stream_id, std::uint64_t seq,
                                                        std::size_t size, std::string& frame);
void finish_stream_data_frame(std::span<const std::uint8_t> bytes, std::string& frame);
// Writes a built frame and flushes.
std::expected<void, FrameError> write_frame_bytes(ByteWriter& writer, std::string_view frame);

// The frame of NetStreamData::into_envelope(stream_id, seq, bytes), byte for byte, with the
// Base64 text written straight into the frame: the per-chunk path of a stream's subscriber.
std::expected<void, FrameError> write_stream_data_frame(ByteWriter& writer, std::uint64_t stream_id,
                                                        std::uint64_t seq,
                                                        std::span<const std::uint8_t> bytes);

}  // namespace zor::daemon
