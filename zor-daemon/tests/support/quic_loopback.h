// Test support: two QUIC endpoints on 127.0.0.1 with system-chosen ports, a runtime of two
// threads for them (like a host's), and connections between them on the mesh protocol.
//
//   LoopbackRuntime runtime;
//   QuicNode a = bind_node(runtime.executor()), b = bind_node(runtime.executor());
//   runtime.run([&]() -> asio::awaitable<void> {
//     auto pair = co_await connect_pair(a, b);
//     CO_ASSERT(pair);
//     ...
//   });
#pragma once

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "zor/proto/identity.h"
#include "zor/quic/connection.h"
#include "zor/quic/endpoint.h"

namespace zor::daemon::testing {

// GoogleTest's ASSERT_* return, which a coroutine cannot. Await into a named local first: g++ 12
// can miscompile a co_await inside a condition, and every check macro expands to one.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

inline constexpr const char* kMeshAlpn = "zor-core/net/0";

// An io_context run by two threads until destruction.
class LoopbackRuntime {
 public:
  LoopbackRuntime();
  ~LoopbackRuntime();
  LoopbackRuntime(const LoopbackRuntime&) = delete;
  LoopbackRuntime& operator=(const LoopbackRuntime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `body` on a new strand and waits for it; a body still running after `limit` fails the
  // test (and is abandoned to the runtime's destruction).
  void run(std::function<asio::awaitable<void>()> body,
           std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

struct QuicNode {
  proto::NodeKey key;
  std::shared_ptr<quic::Endpoint> endpoint;  // null when the bind failed (the test has failed)
};

// A fresh key, bound on 127.0.0.1 port 0, accepting the mesh protocol.
QuicNode bind_node(const asio::any_io_executor& executor);

struct ConnectionPair {
  quic::Connection dialer;
  quic::Connection acceptor;
};

// Dials `acceptor` from `dialer` and accepts the connection; nothing (and a test failure) when
// either side fails.
asio::awaitable<std::optional<ConnectionPair>> connect_pair(const QuicNode& dialer,
                                                            const QuicNode& acceptor);

}  // namespace zor::daemon::testing
