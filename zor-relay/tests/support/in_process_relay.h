// The relay server in the test's own process, on a thread of its own, for limits the program's
// options do not reach (ServerLimits as a test wants them).
//
//   auto relay = InProcessRelay::start(pki, limits);
//   TestRelayClient::connect(relay->port(), ...);
#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "relay_server.h"
#include "zor/testkit/test_pki.h"

namespace zor::relay::testing {

class InProcessRelay {
 public:
  // Listening on 127.0.0.1 (a port the system chooses). Errors: the credentials' or listen's.
  static std::expected<std::unique_ptr<InProcessRelay>, std::string> start(
      const testkit::TestPki& pki, const ServerLimits& limits);
  // Stops the server and joins its thread.
  ~InProcessRelay();
  InProcessRelay(const InProcessRelay&) = delete;
  InProcessRelay& operator=(const InProcessRelay&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  InProcessRelay() = default;

  asio::io_context io_{1};
  std::unique_ptr<RelayServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace zor::relay::testing
