// Endpoints that reach each other through the real zor-relay program on loopback: the relay as
// one more path, the head start of direct addresses, what a dial says when the relay cannot
// help, and links that come back after the relay restarts.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "relay_fixture.h"

namespace zor::quic::testing {
namespace {

using RelayTest = RelayFixture;
constexpr const char* kAlpn = kRelayAlpn;

TEST_F(RelayTest, ARecordWithOnlyTheRelayConnectsThroughItAndCarriesAStreamIntact) {
  acceptor_ = bind_with_relay(1, {kAlpn});
  // With no ALPNs given, this endpoint is only used to dial.
  dialer_ = bind_with_relay(2, {});
  ASSERT_TRUE(acceptor_ && dialer_);
  ASSERT_TRUE(wait_home(*acceptor_, true));
  EXPECT_EQ(acceptor_->home_relay(), url_);
  runner_.run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Runs beside this coroutine on the same executor, so the accept and the echo can make
    // progress while the dial and the transfer are awaited here.
    asio::co_spawn(executor, echo_one(acceptor_), asio::detached);
    // The list of direct addresses is empty, which leaves the relay as the one route given.
    PeerAddress peer{acceptor_->public_key(), {}, {url_}};
    auto conn = co_await dialer_->connect(peer, kAlpn);
    CO_ASSERT_OK(conn);
    const auto paths = conn->paths();
    CO_ASSERT(!paths.empty());
    EXPECT_EQ(paths.front().relay, url_);
    std::vector<std::uint8_t> payload(3 << 20);
    // The bytes repeat every 256 positions (index 36 gives 252, index 37 gives 259 - 256 = 3), so
    // data lost or shifted by any other distance fails the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    co_await expect_echo(*conn, payload);
    // Lets echo_one return from its wait on closed().
    conn->close(0, "done");
  });
}

TEST_F(RelayTest, ADirectAddressWinsWithinItsHeadStart) {
  acceptor_ = bind_with_relay(1, {kAlpn});
  dialer_ = bind_with_relay(2, {});
  ASSERT_TRUE(acceptor_ && dialer_);
  ASSERT_TRUE(wait_home(*acceptor_, true));
  runner_.run([&]() -> asio::awaitable<void> {
    PeerAddress peer = address_of(*acceptor_);
    // The peer now has both a direct address and the relay, so the dial has a real choice.
    peer.relays = {url_};
    auto conn = co_await dialer_->connect(peer, kAlpn);
    CO_ASSERT_OK(conn);
    // An empty relay name marks a direct path. No coroutine accepts in this test: only the
    // dialer's view of the path is checked.
    EXPECT_EQ(conn->paths().front().relay, "");
    EXPECT_EQ(conn->paths().front().remote, acceptor_->local_endpoints().front());
  });
}

TEST_F(RelayTest, NoAddressAtAllIsTriedThroughTheOwnRelays) {
  acceptor_ = bind_with_relay(1, {kAlpn});
  dialer_ = bind_with_relay(2, {});
  ASSERT_TRUE(acceptor_ && dialer_);
  ASSERT_TRUE(wait_home(*acceptor_, true));
  runner_.run([&]() -> asio::awaitable<void> {
    // Both lists are empty, so the relay expected below can only come from the dialer's own
    // use_relays call.
    PeerAddress peer{acceptor_->public_key(), {}, {}};
    auto conn = co_await dialer_->connect(peer, kAlpn);
    CO_ASSERT_OK(conn);
    EXPECT_EQ(conn->paths().front().relay, url_);
  });
}

TEST_F(RelayTest, OneKeyOnTwoEndpointsIsReachedThroughOneOfThem) {
  // As meet endpoints of two members of one subnet: the same key, both linked to the relay.
  acceptor_ = bind_with_relay(1, {kAlpn});
  // Seed 1 again, hence the same public key as acceptor_.
  twin_ = bind_with_relay(1, {kAlpn});
  dialer_ = bind_with_relay(2, {});
  ASSERT_TRUE(acceptor_ && twin_ && dialer_);
  ASSERT_TRUE(wait_home(*acceptor_, true) && wait_home(*twin_, true));
  runner_.run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Either endpoint may be the one reached, so both must be ready to echo; the other is left
    // waiting in accept().
    asio::co_spawn(executor, echo_one(acceptor_), asio::detached);
    asio::co_spawn(executor, echo_one(twin_), asio::detached);
    PeerAddress peer{acceptor_->public_key(), {}, {url_}};
    auto conn = co_await dialer_->connect(peer, kAlpn);
    CO_ASSERT_OK(conn);
    const std::vector<std::uint8_t> hello{'h', 'i'};
    co_await expect_echo(*conn, hello);
    conn->close(0, "done");
  });
}

TEST_F(RelayTest, DialsFailWithTheRelaysReasonAndWorkAgainAfterARestart) {
  acceptor_ = bind_with_relay(1, {kAlpn});
  dialer_ = bind_with_relay(2, {});
  ASSERT_TRUE(acceptor_ && dialer_);
  // The dialer's link is awaited too, so that the first dial gets the relay's answer about the key
  // instead of racing the link setup.
  ASSERT_TRUE(wait_home(*acceptor_, true) && wait_home(*dialer_, true));
  // A key nobody holds: the relay says so, and the dial ends at once with that.
  runner_.run([&]() -> asio::awaitable<void> {
    // No endpoint in this test is bound with seed 9.
    PeerAddress nobody{public_key_of(test_secret(9)), {}, {url_}};
    auto conn = co_await dialer_->connect(nobody, kAlpn);
    CO_ASSERT(!conn.has_value());
    EXPECT_EQ(conn.error().message(),
              "handshake failed: relay " + url_ + ": the peer is not connected to it");
  });

  // Read before the stop, because url_ and both endpoints keep pointing at this port and the
  // restart has to listen on it again.
  const std::uint16_t port = relay_->port();
  EXPECT_EQ(relay_->stop(), 0);
  // Without this wait the next dial could start while the dialer still counts its old link as up.
  ASSERT_TRUE(wait_home(*dialer_, false));
  runner_.run([&]() -> asio::awaitable<void> {
    PeerAddress peer{acceptor_->public_key(), {}, {url_}};
    auto conn = co_await dialer_->connect(peer, kAlpn);
    CO_ASSERT(!conn.has_value());
    // Only the start of the message is fixed here; the reason after it may vary and is printed on
    // a mismatch.
    EXPECT_TRUE(conn.error().message().starts_with("handshake failed: relay " + url_ + ": "))
        << conn.error().message();
  });

  start_relay("127.0.0.1:" + std::to_string(port));
  // Neither endpoint is bound again or given its relays anew, so both links have to come back by
  // themselves, each within wait_home's limit.
  ASSERT_TRUE(wait_home(*acceptor_, true) && wait_home(*dialer_, true));
  runner_.run([&]() -> asio::awaitable<void> {
    PeerAddress peer{acceptor_->public_key(), {}, {url_}};
    auto conn = co_await dialer_->connect(peer, kAlpn);
    CO_ASSERT_OK(conn);
    EXPECT_EQ(conn->paths().front().relay, url_);
  });
}

TEST_F(RelayTest, RelaysAreRefusedForAnotherKeyOrAMalformedEntry) {
  // Bound without relays, so any home relay seen at the end would come from a refused call.
  auto ep = bind_loopback(runner_.executor(), 1, {});
  ASSERT_TRUE(ep);
  struct Row {
    const char* name;
    std::uint8_t seed;
    RelayServer server;
    const char* error;
  };
  // Each row breaks one thing: the first has a valid relay but seed 2 against the endpoint's seed
  // 1, the second has the right seed but a URL with the wrong scheme.
  const Row rows[] = {
      {"another key",
       2,
       {url_, pki_.ca_file},
       "invalid argument: the relay key is not the endpoint's key"},
      {"not https",
       1,
       {"http://127.0.0.1:1", ""},
       "invalid argument: relay map entry \"http://127.0.0.1:1\": relay url: must begin with "
       "https://"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto ok = ep->use_relays(test_secret(row.seed), {row.server});
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message(), row.error);
  }
  // A refused call must leave nothing behind, even when the entry itself was valid, as in the
  // first row.
  EXPECT_FALSE(ep->home_relay().has_value());
}

}  // namespace
}  // namespace zor::quic::testing
