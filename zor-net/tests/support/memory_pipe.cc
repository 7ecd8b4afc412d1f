/*
 * Carries bytes from a writer to a waiting reader through one state object that both ends share.
 * The reader sleeps on a timer, and write_all or finish cancels it after changing the state, so
 * the woken reader sees the change.
 */
#include "support/memory_pipe.h"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>

namespace zor::net::testing {

struct MemoryPipeState {
  explicit MemoryPipeState(asio::any_io_executor executor) : wake(std::move(executor)) {}

  proto::Bytes buffer;
  std::size_t read_pos = 0;
  bool finished = false;
  // Never expires by itself: a write or finish cancels it to wake the reader.
  asio::steady_timer wake;
};

asio::awaitable<std::expected<proto::Bytes, MemoryStreamError>> MemoryPipeReader::read_exact(
    std::size_t n) {
  MemoryPipeState& s = *state_;
  // Rechecks after each wake, since a write may bring too little: a read of 5 with 3 bytes
  // buffered sleeps again after a 1-byte write. Testing before the first wait means that an
  // earlier write or finish is not missed.
  while (s.buffer.size() - s.read_pos < n && !s.finished) {
    s.wake.expires_at(asio::steady_timer::time_point::max());
    std::error_code cancelled;
    // Cancelling is the normal wake-up, so its error goes into a variable instead of being thrown.
    co_await s.wake.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
  const std::size_t take = std::min(n, s.buffer.size() - s.read_pos);
  const auto from = s.buffer.begin() + static_cast<std::ptrdiff_t>(s.read_pos);
  proto::Bytes out(from, from + static_cast<std::ptrdiff_t>(take));
  s.read_pos += take;
  if (take < n) co_return std::unexpected(MemoryStreamError{"stream ended early"});
  co_return out;
}

asio::awaitable<std::expected<void, MemoryStreamError>> MemoryPipeWriter::write_all(
    std::span<const std::uint8_t> bytes) {
  if (state_->finished) co_return std::unexpected(MemoryStreamError{"stream already finished"});
  state_->buffer.insert(state_->buffer.end(), bytes.begin(), bytes.end());
  state_->wake.cancel();
  co_return std::expected<void, MemoryStreamError>{};
}

void MemoryPipeWriter::finish() {
  state_->finished = true;
  state_->wake.cancel();
}

std::pair<MemoryPipeWriter, MemoryPipeReader> make_memory_pipe(asio::any_io_executor executor) {
  auto state = std::make_shared<MemoryPipeState>(std::move(executor));
  return {MemoryPipeWriter(state), MemoryPipeReader(state)};
}

}  // namespace zor::net::testing
