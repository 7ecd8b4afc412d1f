/*
 * Serves reads from fed bytes and collects writes in a separate buffer, without ever waiting.
 */
#include "support/memory_stream.h"

#include <algorithm>

namespace zor::net::testing {

asio::awaitable<std::expected<proto::Bytes, MemoryStreamError>> MemoryStream::read_exact(
    std::size_t n) {
  const std::size_t take = std::min(n, unread());
  const auto from = unread_.begin() + static_cast<std::ptrdiff_t>(read_pos_);
  proto::Bytes out(from, from + static_cast<std::ptrdiff_t>(take));
  read_pos_ += take;
  if (take < n) co_return std::unexpected(MemoryStreamError{"stream ended early"});
  co_return out;
}

asio::awaitable<std::expected<void, MemoryStreamError>> MemoryStream::write_all(
    std::span<const std::uint8_t> bytes) {
  // Failed calls count too. After fail_writes_from(1), call 0 is stored, while calls 1, 2 and
  // later fail before the append and leave the written bytes untouched.
  const std::size_t call = write_calls_++;
  if (failing_write_ && call >= *failing_write_) {
    co_return std::unexpected(MemoryStreamError{"stream reset by peer"});
  }
  written_.insert(written_.end(), bytes.begin(), bytes.end());
  co_return std::expected<void, MemoryStreamError>{};
}

}  // namespace zor::net::testing
