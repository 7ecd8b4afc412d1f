// Test support: seed-proof frames and messages written by hand, for peers that misbehave on
// purpose, and a reader of whatever a peer still sends.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "zor/daemon/host/net_types.h"
#include "zor/net/mesh/seed_proof.h"
#include "zor/quic/connection/stream.h"

namespace zor::daemon::testing {

// A 4-byte big-endian length, whatever the payload that follows (or does not).
Bytes frame_header(std::uint32_t length);
// The length of `payload`, then `payload`.
Bytes framed(const Bytes& payload);
Bytes concat(std::initializer_list<Bytes> parts);

Bytes hello_payload(const net::mesh::Nonce& nonce, std::vector<std::string> names);
Bytes proofs_payload(std::vector<net::mesh::ProofEntry> entries);
Bytes fixed0_payload();
Bytes fixed1_payload();

// What a peer sent until its sending half ended (finished) or broke off (reset, or the
// connection closed).
struct StreamTail {
  Bytes bytes;
  bool finished = false;
};
asio::awaitable<StreamTail> read_tail(quic::RecvStream& recv);

// Reads one frame's payload by hand (no limit); nothing when the stream does not deliver it.
asio::awaitable<std::optional<Bytes>> read_raw_frame(quic::RecvStream& recv);

// Splits bytes into frame payloads; nothing when they do not end on a frame boundary.
std::optional<std::vector<Bytes>> split_frames(const Bytes& bytes);

}  // namespace zor::daemon::testing
