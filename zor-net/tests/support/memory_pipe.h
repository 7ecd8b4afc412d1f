// An in-memory one-way byte pipe whose reads wait for the writer, so two coroutines on one
// io_context can talk as over a QUIC stream.
//
//   auto [to_acceptor_w, to_acceptor_r] = make_memory_pipe(ctx.get_executor());
//   co_await to_acceptor_w.write_all(bytes);   // wakes a waiting read_exact
//   to_acceptor_w.finish();                    // later reads that lack bytes fail
//
// Both ends must be used on the io_context's one thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>

#include "support/memory_stream.h"
#include "zor/proto/crypto.h"

namespace zor::net::testing {

struct MemoryPipeState;

class MemoryPipeReader {
 public:
  explicit MemoryPipeReader(std::shared_ptr<MemoryPipeState> state) : state_(std::move(state)) {}
  // Waits until n bytes are there, or fails once the writer finished with fewer.
  asio::awaitable<std::expected<proto::Bytes, MemoryStreamError>> read_exact(std::size_t n);

 private:
  std::shared_ptr<MemoryPipeState> state_;
};

class MemoryPipeWriter {
 public:
  explicit MemoryPipeWriter(std::shared_ptr<MemoryPipeState> state) : state_(std::move(state)) {}
  // Fails after finish().
  asio::awaitable<std::expected<void, MemoryStreamError>> write_all(
      std::span<const std::uint8_t> bytes);
  void finish();

 private:
  std::shared_ptr<MemoryPipeState> state_;
};

std::pair<MemoryPipeWriter, MemoryPipeReader> make_memory_pipe(asio::any_io_executor executor);

}  // namespace zor::net::testing
