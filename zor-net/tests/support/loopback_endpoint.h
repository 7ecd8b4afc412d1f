// Loopback endpoints for tests over real QUIC, on the shared test runtime.
//
//   IoRunner runner;
//   auto ep = bind_test_endpoint(runner.executor(), key, {"zor-core/pair/0"});
//   runner.run([&]() -> asio::awaitable<void> {
//     auto c = co_await dialer->connect(peer_address_of(*ep), "zor-core/pair/0");
//     CO_ASSERT_OK(c);
//   });
//
// Endpoints must be released before the runner is destroyed.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zor/proto/identity.h"
#include "zor/quic/endpoint/endpoint.h"
#include "zor/testkit/co_assert.h"
#include "zor/testkit/io_runner.h"

namespace zor::net::testing {

using testkit::IoRunner;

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
