/*
 * Encodes and decodes relay frames: a type byte, a two-byte big-endian payload length, then the
 * payload, which for some types begins with a key. Decoding judges the header against the bounds
 * for its type and sender before it looks at the payload, and split_payload relies on those
 * bounds. The decoder works on whatever bytes have arrived so far and keeps no state between
 * calls.
 */
#include "zor/relay/frame.h"

#include <cstdio>
#include <cstdlib>

namespace zor::relay {

namespace {

// Limits on the payload length, both inclusive, with a leading key counted in.
struct Bounds {
  bool allowed;
  std::size_t min;
  std::size_t max;
};

// The byte comes from the peer and may match no enumerator; it then falls out of the switch and is
// disallowed. Send and receive need at least one byte after the key, so their body is never empty.
Bounds bounds_of(Sender sender, std::uint8_t type) {
  const bool client = sender == Sender::kClient;
  switch (static_cast<FrameType>(type)) {
    case FrameType::kChallenge:
      return {!client, kChallengeSize, kChallengeSize};
    case FrameType::kAnswer:
      return {client, kKeySize + kSignatureSize, kKeySize + kSignatureSize};
    case FrameType::kWelcome:
      return {!client, 0, 0};
    case FrameType::kSend:
      return {client, kKeySize + 1, kMaxPayload};
    case FrameType::kReceive:
      return {!client, kKeySize + 1, kMaxPayload};
    case FrameType::kGone:
      return {!client, kKeySize, kKeySize};
    case FrameType::kPing:
    case FrameType::kPong:
      return {true, kPingSize, kPingSize};
  }
  return {false, 0, 0};
}

// Each type listed here must have a minimum of at least kKeySize in bounds_of, or split_payload
// would cut past the end.
bool has_key(FrameType type) {
  return type == FrameType::kAnswer || type == FrameType::kSend || type == FrameType::kReceive ||
         type == FrameType::kGone;
}

}  // namespace

// A known type sent by the wrong side gives the same kUnknownFrame as an unknown one.
LinkResult<FrameHeader> decode_header(Sender sender,
                                      std::span<const std::uint8_t, kHeaderSize> bytes) {
  const Bounds bounds = bounds_of(sender, bytes[0]);
  if (!bounds.allowed) return std::unexpected(LinkError{LinkErrorCode::kUnknownFrame, {}});
  // Big-endian: the bytes 0x01 0x2C give 256 + 44 = 300.
  const std::size_t length = static_cast<std::size_t>(bytes[1]) << 8 | bytes[2];
  if (length < bounds.min || length > bounds.max) {
    return std::unexpected(LinkError{LinkErrorCode::kFrameLength, {}});
  }
  return FrameHeader{static_cast<FrameType>(bytes[0]), length};
}

Frame split_payload(FrameType type, std::span<const std::uint8_t> payload) {
  if (has_key(type)) return Frame{type, payload.first(kKeySize), payload.subspan(kKeySize)};
  return Frame{type, {}, payload};
}

// An empty optional means more bytes are needed, while an error is final for the stream. A bad
// header fails at once, without waiting for its payload.
LinkResult<std::optional<Decoded>> decode_frame(Sender sender,
                                                std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::optional<Decoded>{};
  auto header = decode_header(sender, bytes.first<kHeaderSize>());
  if (!header) return std::unexpected(header.error());
  const std::size_t size = kHeaderSize + header->length;
  if (bytes.size() < size) return std::optional<Decoded>{};
  return Decoded{split_payload(header->type, bytes.subspan(kHeaderSize, header->length)), size};
}

void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> key,
                  std::span<const std::uint8_t> body) {
  const std::size_t length = key.size() + body.size();
  // Checked before the first push_back, so `out` never holds part of a frame. Sender and minimum
  // length are not checked here.
  if (length > kMaxPayload) {
    std::fputs("a relay frame is never built longer than its bound\n", stderr);
    std::abort();
  }
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace zor::relay
