#include "seedproof/seedproof_frames.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "zor/daemon/seedproof/seed_proof_exchange.h"
#include "zor/proto/big_endian.h"

namespace zor::daemon {

namespace {

constexpr std::size_t kHeader = 4;

// Reads until `pending` holds at least `want` bytes and never more than `most`.
asio::awaitable<bool> fill(SeedProofRecv& recv, std::size_t want, std::size_t most) {
  while (recv.pending.size() < want) {
    auto more = co_await recv.stream.read_some(most - recv.pending.size());
    if (!more || more->empty()) co_return false;
    if (recv.pending.empty()) {
      recv.pending = std::move(*more);
    } else {
      recv.pending.insert(recv.pending.end(), more->begin(), more->end());
    }
  }
  co_return true;
}

}  // namespace

asio::awaitable<std::optional<Bytes>> read_seedproof_frame(SeedProofRecv& recv, std::size_t limit) {
  if (recv.stopped) co_return std::nullopt;
  // Cleared only once a whole frame has arrived.
  recv.stopped = true;
  // The header, and with it whatever of the payload has arrived: a small frame is one read.
  const bool header_read = co_await fill(recv, kHeader, kHeader + limit);
  if (!header_read) co_return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < kHeader; ++i) length = (length << 8) | recv.pending[i];
  if (length == 0 || length > limit) co_return std::nullopt;
  const bool payload_read = co_await fill(recv, kHeader + length, kHeader + length);
  if (!payload_read) co_return std::nullopt;
  const auto frame_end = recv.pending.begin() + static_cast<std::ptrdiff_t>(kHeader + length);
  Bytes payload(recv.pending.begin() + kHeader, frame_end);
  recv.pending.erase(recv.pending.begin(), frame_end);
  recv.stopped = false;
  co_return payload;
}

asio::awaitable<bool> write_seedproof_frame(quic::SendStream& send, Bytes payload) {
  if (payload.empty() || payload.size() > SEEDPROOF_FRAME_MAX) co_return false;
  // Header and payload in one write, so that they leave in one packet.
  Bytes frame;
  frame.reserve(4 + payload.size());
  append_be32(frame, static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Awaited results go to named locals (see seedproof_exchange.cc on g++ 12).
  const auto written = co_await send.write_all(frame);
  co_return written.has_value();
}

}  // namespace zor::daemon
