// Frames of the seed-proof stream: a u32 big-endian payload length L, then L bytes, with
// 1 <= L <= SEEDPROOF_FRAME_MAX.
//
//   SeedProofRecv recv{std::move(stream.recv)};
//   if (!co_await write_seedproof_frame(stream.send, payload)) co_return std::nullopt;
//   std::optional<Bytes> reply = co_await read_seedproof_frame(recv, SEEDPROOF_FRAME_MAX);
//
// The halves are borrowed for each call; one task at a time uses each.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>

#include "zor/daemon/host/net_types.h"
#include "zor/quic/connection/stream.h"

namespace zor::daemon {

// The receiving half of a seed-proof stream. After a failed read the stream may be cut mid-frame
// (nothing more is read after a refused length), so every later read fails at once instead of
// taking the middle of a frame for a length. `pending` holds what was read but not yet handed
// out: never more than one header and the largest payload.
struct SeedProofRecv {
  quic::RecvStream stream;
  bool stopped = false;
  Bytes pending = {};
};

// Nothing when the stream fails or ends early, or when the length is 0 or above `limit`. The
// header is read together with whatever has arrived after it (at most `limit` more bytes), so a
// frame that arrived whole costs one read; once the length is known, nothing past the frame is
// read. The payload is copied out only after the length passed.
asio::awaitable<std::optional<Bytes>> read_seedproof_frame(SeedProofRecv& recv, std::size_t limit);

// False when a write fails, and false with nothing written for a payload of 0 or more than
// SEEDPROOF_FRAME_MAX bytes, which no reader would take.
asio::awaitable<bool> write_seedproof_frame(quic::SendStream& send, Bytes payload);

}  // namespace zor::daemon
