// Test support: QUIC endpoints on 127.0.0.1 with system-chosen ports on the shared test runtime,
// and connections between them on the mesh protocol.
//
//   IoRunner runtime;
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
#include <memory>
#include <optional>

#include "zor/proto/identity.h"
#include "zor/quic/connection/connection.h"
#include "zor/quic/endpoint/endpoint.h"
#include "zor/testkit/co_assert.h"
#include "zor/testkit/io_runner.h"

namespace zor::daemon::testing {

inline constexpr const char* kMeshAlpn = "zor-core/net/0";

using testkit::IoRunner;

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
