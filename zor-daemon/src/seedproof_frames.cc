/*
 * Each frame is a 4-byte big-endian length followed by that many payload bytes. Neither direction
 * accepts an empty payload; the caller bounds a read, SEEDPROOF_FRAME_MAX a write. The first
 * failed read leaves stopped set, so later reads on that receiver return nothing without touching
 * the stream.
 */
#include "seedproof_frames.h"

#include <array>
#include <cstdint>
#include <span>

#include "zor/daemon/seed_proof_exchange.h"

namespace zor::daemon {

asio::awaitable<std::optional<Bytes>> read_seedproof_frame(SeedProofRecv& recv, std::size_t limit) {
  if (recv.stopped) co_return std::nullopt;
  // Cleared only once a whole frame has arrived.
  recv.stopped = true;
  auto header = co_await recv.stream.read_exact(4);
  if (!header) co_return std::nullopt;
  std::size_t length = 0;
  // Most significant byte first: 00 00 01 2C gives 1, then 256 + 44 = 300.
  for (std::uint8_t b : *header) length = (length << 8) | b;
  // The refused payload stays unread, so a further read would take its bytes for a header.
  if (length == 0 || length > limit) co_return std::nullopt;
  auto payload = co_await recv.stream.read_exact(length);
  if (!payload) co_return std::nullopt;
  recv.stopped = false;
  co_return std::move(*payload);
}

asio::awaitable<bool> write_seedproof_frame(quic::SendStream& send, Bytes payload) {
  if (payload.empty() || payload.size() > SEEDPROOF_FRAME_MAX) co_return false;
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, 4> header{
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  // Awaited results go to named locals (see seedproof_exchange.cc on g++ 12).
  const auto header_written = co_await send.write_all(header);
  if (!header_written) co_return false;
  const auto payload_written = co_await send.write_all(payload);
  co_return payload_written.has_value();
}

}  // namespace zor::daemon
