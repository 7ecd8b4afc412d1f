// A runtime like a network host's for tests over real QUIC: one io_context run by two threads,
// test bodies as coroutines on a strand with a bound on their run time, and loopback endpoints.
//
//   QuicTestRuntime runtime;
//   auto ep = bind_test_endpoint(runtime.executor(), key, {"zor-core/pair/0"});
//   runtime.run([&]() -> asio::awaitable<void> {
//     auto c = co_await dialer->connect(address_of(*ep), "zor-core/pair/0");
//     CO_ASSERT_OK(c);
//   });
//
// Endpoints must be released before the runtime is destroyed.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zor/proto/identity.h"
#include "zor/quic/endpoint.h"

namespace zor::net::testing {

// GoogleTest's ASSERT_* return, which a coroutine cannot.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

#define CO_ASSERT_OK(result)                                                 \
  do {                                                                       \
    if (!(result)) {                                                         \
      ADD_FAILURE() << #result << " failed: " << (result).error().message(); \
      co_return;                                                             \
    }                                                                        \
  } while (0)

class QuicTestRuntime {
 public:
  QuicTestRuntime();
  ~QuicTestRuntime();
  QuicTestRuntime(const QuicTestRuntime&) = delete;
  QuicTestRuntime& operator=(const QuicTestRuntime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `body` on a new strand and waits until it has finished; a body still running after
  // `limit` is a failure (a safety net against a hung test, not a timing check).
  void run(std::function<asio::awaitable<void>()> body,
           std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// A key made from 32 bytes of `fill`.
proto::NodeKey test_node_key(std::uint8_t fill);

// An endpoint with `key` on 127.0.0.1 and a port the system chose, accepting `alpns`; null (and
// a test failure) when the bind fails.
std::shared_ptr<quic::Endpoint> bind_test_endpoint(asio::any_io_executor executor,
                                                   const proto::NodeKey& key,
                                                   std::vector<std::string> alpns);

// Where to dial `endpoint`.
quic::PeerAddress peer_address_of(const quic::Endpoint& endpoint);

}  // namespace zor::net::testing
