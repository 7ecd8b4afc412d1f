// An in-memory byte stream with the read_exact / write_all shape of a QUIC stream half, for
// codec tests that need no network.
//
//   MemoryStream stream;
//   stream.feed(bytes);
//   auto message = run_awaitable(read_pair_frame(stream));
//
// Reads take from what was fed; a read that asks for more than is left takes what is there and
// fails like a stream that ended. Writes append to written() unless a failure was armed.
// Single-threaded; every operation completes without suspending.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "zor/proto/crypto.h"

namespace zor::net::testing {

struct MemoryStreamError {
  std::string text;
  std::string to_string() const { return text; }
};

class MemoryStream {
 public:
  void feed(proto::ByteView bytes) { unread_.insert(unread_.end(), bytes.begin(), bytes.end()); }

  asio::awaitable<std::expected<proto::Bytes, MemoryStreamError>> read_exact(std::size_t n);
  asio::awaitable<std::expected<void, MemoryStreamError>> write_all(
      std::span<const std::uint8_t> bytes);

  // The write call with this index (counted from 0) and every later one fail and write nothing.
  void fail_writes_from(std::size_t call) { failing_write_ = call; }

  const proto::Bytes& written() const { return written_; }
  std::size_t unread() const { return unread_.size() - read_pos_; }

 private:
  proto::Bytes unread_;
  std::size_t read_pos_ = 0;
  proto::Bytes written_;
  std::size_t write_calls_ = 0;
  std::optional<std::size_t> failing_write_;
};

// Runs an awaitable to completion on a private io_context and returns its result. An escaping
// exception is rethrown here.
template <class T>
T run_awaitable(asio::awaitable<T> work) {
  asio::io_context context;
  std::optional<T> result;
  // Spawned as a void coroutine: asio's co_spawn needs a default-constructible result type.
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  context.run();
  return std::move(*result);
}

}  // namespace zor::net::testing
