// Endpoints beside one real zor-relay program on loopback, with a CA and certificate made for
// it: what the relay tests share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "zor/testkit/relay_process.h"
#include "zor/testkit/temp_dir.h"
#include "zor/testkit/test_pki.h"

namespace zor::quic::testing {

inline constexpr const char* kRelayAlpn = "zor-test/a";

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void start_relay(const std::string& listen);
  // An endpoint on 127.0.0.1 whose home relay is `url` (the fixture's relay when empty).
  std::shared_ptr<Endpoint> bind_with_relay(std::uint8_t seed, std::vector<std::string> alpns,
                                            const std::string& url = {});
  // Waits (bounded) until the endpoint's link to the relay is up, or down.
  bool wait_home(const Endpoint& ep, bool up);

  testkit::TempDir dir_;
  testkit::TestPki pki_;
  std::unique_ptr<testkit::RelayProcess> relay_;
  std::string url_;
  IoRunner runner_;
  std::shared_ptr<Endpoint> acceptor_;
  std::shared_ptr<Endpoint> twin_;
  std::shared_ptr<Endpoint> dialer_;
};

// Accepts one connection and echoes its first stream back.
asio::awaitable<void> echo_one(std::shared_ptr<Endpoint> ep);
// Sends `payload` on a new stream of `conn` (to echo_one's side) and checks what comes back.
asio::awaitable<void> expect_echo(Connection& conn, const std::vector<std::uint8_t>& payload);

}  // namespace zor::quic::testing
