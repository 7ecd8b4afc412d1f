/*
 * Starts a relay process on a free loopback port with a freshly made certificate, and binds
 * endpoints that use it as their home relay. SetUp must finish first, because the certificate
 * paths and the relay URL feed every later bind. Tests then wait for the relay link, dial, and run
 * the two echo coroutines against each other, one on each end of a connection.
 */
#include "relay_fixture.h"

namespace zor::quic::testing {

void RelayFixture::SetUp() {
  auto pki = testkit::make_test_pki(dir_.path(), {"127.0.0.1"});
  ASSERT_TRUE(pki.has_value()) << pki.error();
  pki_ = *pki;
  start_relay("127.0.0.1:0");
  url_ = "https://127.0.0.1:" + std::to_string(relay_->port());
}

void RelayFixture::TearDown() {
  acceptor_.reset();
  twin_.reset();
  dialer_.reset();
}

void RelayFixture::start_relay(const std::string& listen) {
  auto relay = testkit::RelayProcess::start(
      ZOR_RELAY_PROGRAM, {"--listen", listen, "--cert", pki_.cert_file, "--key", pki_.key_file});
  ASSERT_TRUE(relay.has_value()) << relay.error();
  // url_ is not updated here, so a restart has to pass the old port for url_ to stay right.
  relay_ = std::move(*relay);
}

std::shared_ptr<Endpoint> RelayFixture::bind_with_relay(std::uint8_t seed,
                                                        std::vector<std::string> alpns,
                                                        const std::string& url) {
  auto ep = bind_loopback(runner_.executor(), seed, std::move(alpns));
  if (!ep) return nullptr;
  // The endpoint and its relay link must use the same key, so both come from one seed.
  auto ok = ep->use_relays(test_secret(seed), {{url.empty() ? url_ : url, pki_.ca_file}});
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message());
  return ep;
}

bool RelayFixture::wait_home(const Endpoint& ep, bool up) {
  bool reached = false;
  runner_.run([&]() -> asio::awaitable<void> {
    // Polls for up to 15 seconds; on a timeout the result is false.
    reached = co_await eventually(
        [&]() -> asio::awaitable<bool> { co_return ep.home_relay().has_value() == up; }, 15s);
  });
  return reached;
}

asio::awaitable<void> echo_one(std::shared_ptr<Endpoint> ep) {
  auto conn = co_await ep->accept();
  CO_ASSERT_OK(conn);
  EXPECT_EQ(conn->paths().front().relay.empty(), false) << "accepted off the relay path";
  auto s = co_await conn->accept_bi();
  CO_ASSERT_OK(s);
  auto data = co_await s->recv.read_to_end(8 << 20);
  CO_ASSERT_OK(data);
  auto written = co_await s->send.write_all(*data);
  CO_ASSERT_OK(written);
  s->send.finish();
  // Keeps the connection handle in this frame until the connection closes, which the dialing side
  // does once it has checked the echo.
  co_await conn->closed();
}

asio::awaitable<void> expect_echo(Connection& conn, const std::vector<std::uint8_t>& payload) {
  auto s = co_await conn.open_bi();
  CO_ASSERT_OK(s);
  auto written = co_await s->send.write_all(payload);
  CO_ASSERT_OK(written);
  s->send.finish();
  auto echoed = co_await s->recv.read_to_end(payload.size() + 1);
  CO_ASSERT_OK(echoed);
  EXPECT_TRUE(*echoed == payload);
}

}  // namespace zor::quic::testing
