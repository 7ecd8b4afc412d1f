// A bare QUIC endpoint on 127.0.0.1 with a runtime of its own: the far side of a host in tests,
// free to misbehave.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "zor/net/endpoint.h"
#include "zor/quic/endpoint/endpoint.h"

namespace zor::daemon::testing {

class RawPeer {
 public:
  // Accepts `alpns` (may be empty for a peer that only dials).
  explicit RawPeer(std::vector<std::string> alpns = {"zor-core/net/0"});
  ~RawPeer();

  quic::Endpoint& endpoint() { return *endpoint_; }
  net::AddressRecord addr() const;

  // Runs `work` on the peer's runtime and waits for it, at most `limit` (then the test fails
  // and the result is empty).
  template <typename T>
  std::optional<T> run(asio::awaitable<T> work,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto done = asio::co_spawn(asio::make_strand(io_), std::move(work), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return done.get();
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  std::thread thread_;
};

// Polls `predicate` until it holds or `limit` passes; a bounded wait for what other threads do.
bool eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Threads of this process with the given name.
int threads_named(const std::string& name);
// Threads of this process, and the file descriptors it has open.
int live_threads();
int open_descriptors();

}  // namespace zor::daemon::testing
