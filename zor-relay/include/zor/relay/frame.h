// Frames of the relay link (TLS 1.3 over TCP, ALPN "zor-core/relay/0").
//
//   std::vector<std::uint8_t> out;
//   append_frame(out, FrameType::kSend, receiver_key, datagram);
//   auto header = decode_header(Sender::kClient, bytes.first<kHeaderSize>());
//
// Layout of every frame: type (1 byte) | payload length (2 bytes, big-endian) | payload.
//
//   type  name       sent by  payload
//   1     Challenge  relay    32 random bytes, once, right after the TLS handshake
//   2     Answer     client   its 32-byte Ed25519 public key | 64-byte signature (see auth.h)
//   3     Welcome    relay    empty: the answer verified, datagrams may flow
//   4     Send       client   32-byte receiver key | one QUIC datagram (1 to kMaxDatagram bytes)
//   5     Receive    relay    32-byte sender key | one QUIC datagram (1 to kMaxDatagram bytes)
//   6     Gone       relay    32-byte key: no link holds it (answer to a Send)
//   7     Ping       either   8 opaque bytes, echoed in a Pong
//   8     Pong       either   the Ping's 8 bytes
//
// A type the sender may not send, or a length outside the type's bounds, ends the link: the
// header alone decides, so a reader never waits for or reserves room for bytes it will refuse.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zor/relay/link_error.h"

namespace zor::relay {

inline constexpr std::size_t kHeaderSize = 3;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kPingSize = 8;
// Larger than any datagram the QUIC layer sends; a larger one is dropped before it is framed,
// as a path with a smaller MTU would.
inline constexpr std::size_t kMaxDatagram = 2048;
inline constexpr std::size_t kMaxPayload = kKeySize + kMaxDatagram;
inline constexpr std::size_t kMaxFrame = kHeaderSize + kMaxPayload;

enum class FrameType : std::uint8_t {
  kChallenge = 1,
  kAnswer = 2,
  kWelcome = 3,
  kSend = 4,
  kReceive = 5,
  kGone = 6,
  kPing = 7,
  kPong = 8,
};

// Which side wrote the bytes being decoded.
enum class Sender { kClient, kRelay };

using Key = std::array<std::uint8_t, kKeySize>;

struct FrameHeader {
  FrameType type;
  std::size_t length;
};

// A decoded frame; the spans point into the decoded bytes.
struct Frame {
  FrameType type;
  // Answer, Send, Receive, Gone: the key; empty otherwise.
  std::span<const std::uint8_t> key;
  // Challenge: the challenge; Answer: the signature; Send, Receive: the datagram; Ping, Pong:
  // the 8 bytes; empty otherwise.
  std::span<const std::uint8_t> body;
};

// Checks a header from `sender`: its type must be one that side sends, its length within that
// type's bounds. Errors: kUnknownFrame, kFrameLength.
LinkResult<FrameHeader> decode_header(Sender sender,
                                      std::span<const std::uint8_t, kHeaderSize> bytes);

// Splits a checked header's payload into the frame's fields; cannot fail for a payload of the
// header's length.
Frame split_payload(FrameType type, std::span<const std::uint8_t> payload);

// One frame from the front of `bytes`, and how many bytes it took; nothing when `bytes` holds
// only part of it. Errors as decode_header.
struct Decoded {
  Frame frame;
  std::size_t size;
};
LinkResult<std::optional<Decoded>> decode_frame(Sender sender, std::span<const std::uint8_t> bytes);

// Appends one frame; `key` and `body` are written one after the other as the payload. The
// caller keeps within the type's bounds (an invariant, not a peer's input).
void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<const std::uint8_t> key,
                  std::span<const std::uint8_t> body);

}  // namespace zor::relay
