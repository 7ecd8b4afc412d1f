// Two endpoints on 127.0.0.1 for the tests of one connection: an acceptor (key seed 1) that
// offers "zor-test/a" unless told otherwise, and a dialer (key seed 2) that offers nothing.
//
//   IoRunner runner;
//   LoopbackPair pair(runner);
//   ASSERT_TRUE(pair);
//   pair.run_connected([&](Connection& dialed, Connection& accepted) -> asio::awaitable<void> {
//     ...
//   });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace zor::quic::testing {

class LoopbackPair {
 public:
  struct Options {
    std::vector<std::string> alpns = {"zor-test/a"};
    TransportConfig acceptor_config = {};
    TransportConfig dialer_config = {};
  };

  // The two ends of one connection.
  struct Connected {
    Connection dialed;
    Connection accepted;
  };

  using Body = std::function<asio::awaitable<void>(Connection& dialed, Connection& accepted)>;

  explicit LoopbackPair(IoRunner& runner) : LoopbackPair(runner, Options{}) {}
  LoopbackPair(IoRunner& runner, const Options& options);

  // Both endpoints are bound.
  explicit operator bool() const { return acceptor && dialer; }

  // Puts a relay between the dialer and the acceptor, through which every later connect goes.
  UdpRelay& relay_between();

  // Dials the acceptor with "zor-test/a" (through the relay, if there is one), then accepts; the
  // first failure of either is the result.
  asio::awaitable<Result<Connected>> connect();

  // Connects as `connect` does and runs `body` with both ends on the runner; a failed connect
  // fails the test.
  void run_connected(const Body& body);

  std::shared_ptr<Endpoint> acceptor;
  std::shared_ptr<Endpoint> dialer;

 private:
  IoRunner& runner_;
  std::unique_ptr<UdpRelay> relay_;
};

}  // namespace zor::quic::testing
