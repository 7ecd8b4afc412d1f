/*
 * Builds seed-proof frames by hand and takes them apart again. Payloads come from the real message
 * encoder, while the length prefix is added separately, so a test can pair a payload with a false
 * length or join several pieces into one write. On the reading side, read_raw_frame takes one
 * frame from a stream, and split_frames cuts up bytes already collected, for example by read_tail.
 */
#include "support/seedproof_wire.h"

#include <utility>

namespace zor::daemon::testing {

using net::mesh::SeedProofMessage;

// Each cast keeps the low 8 bits of the shifted value: 258 becomes 0, 0, 1, 2.
Bytes frame_header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes framed(const Bytes& payload) {
  Bytes out = frame_header(static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes hello_payload(const net::mesh::Nonce& nonce, std::vector<std::string> names) {
  return net::mesh::encode_seed_proof_message(
      SeedProofMessage{SeedProofMessage::Hello{nonce, std::move(names)}});
}

Bytes proofs_payload(std::vector<net::mesh::ProofEntry> entries) {
  return net::mesh::encode_seed_proof_message(
      SeedProofMessage{SeedProofMessage::Proofs{std::move(entries)}});
}

Bytes fixed0_payload() {
  return net::mesh::encode_seed_proof_message(SeedProofMessage{SeedProofMessage::Fixed0{}});
}

Bytes fixed1_payload() {
  return net::mesh::encode_seed_proof_message(SeedProofMessage{SeedProofMessage::Fixed1{}});
}

asio::awaitable<StreamTail> read_tail(quic::RecvStream& recv) {
  StreamTail tail;
  for (;;) {
    auto chunk = co_await recv.read_some(65536);
    // An error ends the tail with `finished` still false; the bytes received before it are kept.
    if (!chunk) co_return tail;
    // An empty chunk marks the orderly end of the stream, not a pause.
    if (chunk->empty()) {
      tail.finished = true;
      co_return tail;
    }
    tail.bytes.insert(tail.bytes.end(), chunk->begin(), chunk->end());
  }
}

asio::awaitable<std::optional<Bytes>> read_raw_frame(quic::RecvStream& recv) {
  auto header = co_await recv.read_exact(4);
  if (!header) co_return std::nullopt;
  std::size_t length = 0;
  // Folds the big-endian bytes from the front: 0, 0, 1, 2 gives 1 * 256 + 2 = 258.
  for (std::uint8_t b : *header) length = (length << 8) | b;
  auto payload = co_await recv.read_exact(length);
  if (!payload) co_return std::nullopt;
  co_return std::move(*payload);
}

// Empty input gives an empty list, not nullopt, and a zero length gives an empty payload.
std::optional<std::vector<Bytes>> split_frames(const Bytes& bytes) {
  std::vector<Bytes> payloads;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) length = (length << 8) | bytes[at + i];
    at += 4;
    // `at` never passes the size, so the subtraction cannot wrap; a frame cut short makes the
    // whole split fail.
    if (bytes.size() - at < length) return std::nullopt;
    payloads.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
    at += length;
  }
  return payloads;
}

}  // namespace zor::daemon::testing
