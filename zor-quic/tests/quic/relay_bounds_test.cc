// What relay clients and relays can make an endpoint keep: datagrams of fresh keys, Gone frames
// for random keys, peers' relays that never answer, and handshakes of many relayed keys. Each
// attack runs against the real zor-relay program (or, for a misbehaving relay, one of the test's
// own) with the bounds lowered so that a few dozen keys reach them.
#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/admission/handshake_admission.h"
#include "quic/endpoint/cid.h"
#include "quic/relay/relay_set.h"
#include "relay_fixture.h"
#include "support/test_relay_client.h"
#include "zor/relay/frame_reader.h"
#include "zor/testkit/initial_forge.h"

namespace zor::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using relay::FrameType;
using relay::testing::TestRelayClient;

// Below the dial bound of 10 s, far above a relayed handshake on loopback under a sanitizer.
constexpr auto kDialLimit = 8s;

class RelayBoundsTest : public RelayFixture {
 protected:
  void TearDown() override {
    RelayFixture::TearDown();
    detail::set_relay_bounds_for_testing({});
    detail::set_admission_bounds_for_testing({});
  }

  // A client of the fixture's relay under the key of seed `fill`.
  asio::awaitable<std::unique_ptr<TestRelayClient>> client(std::uint8_t fill) {
    auto c = co_await TestRelayClient::connect(relay_->port(), pki_.ca_file, "127.0.0.1",
                                               relay::testing::secret_of(fill));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    co_return c ? std::move(*c) : nullptr;
  }

  // URLs of `count` relays that refuse every connection: ports that were bound and let go.
  std::vector<std::string> dead_relay_urls(std::size_t count) {
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < count; ++i) {
      asio::ip::tcp::acceptor closed(runner_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
      urls.push_back("https://127.0.0.1:" + std::to_string(closed.local_endpoint().port()));
    }
    return urls;
  }
};

// Sends the relay a Ping and reads up to its Pong: the relay has handled every frame sent before.
asio::awaitable<bool> settle(TestRelayClient& client) {
  const std::array<std::uint8_t, relay::kPingSize> nonce{7, 7, 7};
  auto sent = co_await client.send(FrameType::kPing, {}, nonce);
  if (!sent) co_return false;
  for (int i = 0; i < 64; ++i) {
    auto frame = co_await client.next();
    if (!frame) co_return false;
    if (frame->type == FrameType::kPong) co_return true;
  }
  co_return false;
}

// The dial, or nothing when it has not succeeded or failed within kDialLimit.
asio::awaitable<std::optional<Result<Connection>>> dial_within(Endpoint& ep, PeerAddress peer) {
  asio::steady_timer limit(co_await asio::this_coro::executor, kDialLimit);
  std::error_code ec;
  auto done = co_await (ep.connect(std::move(peer), kRelayAlpn) ||
                        limit.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (done.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(done));
}

TEST_F(RelayBoundsTest, DatagramsOfFreshKeysThatStartNoConnectionLeaveRoomForNewPeers) {
  constexpr std::size_t kStandIns = 8;
  detail::set_relay_bounds_for_testing({.stand_ins = kStandIns});
  acceptor_ = bind_with_relay(1, {kRelayAlpn});
  dialer_ = bind_with_relay(2, {});
  twin_ = bind_with_relay(3, {kRelayAlpn});
  ASSERT_TRUE(acceptor_ && dialer_ && twin_);
  ASSERT_TRUE(wait_home(*acceptor_, true) && wait_home(*dialer_, true) && wait_home(*twin_, true));
  runner_.run([&]() -> asio::awaitable<void> {
    // More fresh keys than the bound, each with one short datagram that is no QUIC Initial.
    std::vector<std::unique_ptr<TestRelayClient>> attackers;
    const std::vector<std::uint8_t> datagram(40, 0x40);
    for (std::uint8_t i = 0; i < 2 * kStandIns; ++i) {
      auto c = co_await client(100 + i);
      CO_ASSERT(c != nullptr);
      auto sent = co_await c->send(FrameType::kSend, acceptor_->public_key(), datagram);
      CO_ASSERT_OK(sent);
      const bool settled = co_await settle(*c);
      CO_ASSERT(settled);
      attackers.push_back(std::move(c));
    }
    const auto attacked = co_await acceptor_->stats();
    EXPECT_EQ(attacked.relay_peers, 0u);

    // A new peer reaches the endpoint through the relay, and the endpoint a new peer.
    const PeerAddress acceptor{acceptor_->public_key(), {}, {url_}};
    auto in = co_await dial_within(*dialer_, acceptor);
    CO_ASSERT(in.has_value());
    CO_ASSERT_OK(*in);
    EXPECT_EQ((*in)->paths().front().relay, url_);
    const PeerAddress twin{twin_->public_key(), {}, {url_}};
    auto out = co_await dial_within(*acceptor_, twin);
    CO_ASSERT(out.has_value());
    CO_ASSERT_OK(*out);
    const auto after = co_await acceptor_->stats();
    EXPECT_LE(after.relay_peers, kStandIns);
  });
}

TEST_F(RelayBoundsTest, AStandInThatAConnectionHoldsIsNeverEvicted) {
  constexpr std::size_t kStandIns = 4;
  detail::set_relay_bounds_for_testing({.stand_ins = kStandIns});
  // The forged Initials ask for "zor-test": accepted, each holds a stand-in while it is pending.
  acceptor_ = bind_with_relay(1, {kRelayAlpn, "zor-test"});
  dialer_ = bind_with_relay(2, {});
  ASSERT_TRUE(acceptor_ && dialer_);
  ASSERT_TRUE(wait_home(*acceptor_, true) && wait_home(*dialer_, true));
  runner_.run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, echo_one(acceptor_), asio::detached);
    const PeerAddress peer{acceptor_->public_key(), {}, {url_}};
    auto conn = co_await dialer_->connect(peer, kRelayAlpn);
    CO_ASSERT_OK(conn);

    // Fresh keys with Initials take the free stand-ins, then find none.
    std::vector<std::unique_ptr<TestRelayClient>> attackers;
    const udp::endpoint local(asio::ip::make_address("127.0.0.2"), 1);
    const udp::endpoint server(asio::ip::make_address("127.0.0.1"), 1);
    for (std::uint8_t i = 0; i < 3 * kStandIns; ++i) {
      auto c = co_await client(100 + i);
      CO_ASSERT(c != nullptr);
      testkit::InitialForge forge(local, server);
      auto sent =
          co_await c->send(FrameType::kSend, acceptor_->public_key(), forge.next_datagram());
      CO_ASSERT_OK(sent);
      const bool settled = co_await settle(*c);
      CO_ASSERT(settled);
      attackers.push_back(std::move(c));
    }
    const bool full = co_await eventually([&]() -> asio::awaitable<bool> {
      const auto stats = co_await acceptor_->stats();
      co_return (stats.relay_peers == kStandIns) && (stats.connections == kStandIns);
    });
    EXPECT_TRUE(full);

    const std::vector<std::uint8_t> still{'s', 't', 'i', 'l', 'l'};
    co_await expect_echo(*conn, still);
    conn->close(0, "done");
  });
}

// A relay of the test's own with the fixture's certificate: welcomes the endpoint, says Gone for
// `count` random keys, then pings it and reads up to the Pong, so that every Gone was handled.
asio::awaitable<bool> say_gone_for_random_keys(asio::ip::tcp::acceptor& listener,
                                               const testkit::TestPki& pki, std::size_t count) {
  auto credentials = relay::ServerCredentials::load(pki.cert_file, pki.key_file);
  if (!credentials) co_return false;
  auto socket = co_await listener.async_accept(asio::use_awaitable);
  auto link = relay::TlsLink::server(std::move(socket), *credentials);
  if (!link) co_return false;
  auto shaken = co_await (*link)->handshake();
  if (!shaken) co_return false;
  relay::FrameReader reader(relay::Sender::kClient);
  std::vector<std::uint8_t> out;
  relay::Challenge challenge;
  randombytes_buf(challenge.data(), challenge.size());
  relay::append_frame(out, FrameType::kChallenge, {}, challenge);
  auto sent = co_await (*link)->write_all(out);
  if (!sent) co_return false;
  auto answer = co_await reader.next(**link);
  if (!answer || answer->type != FrameType::kAnswer) co_return false;
  out.clear();
  relay::append_frame(out, FrameType::kWelcome, {}, {});
  relay::Key key;
  for (std::size_t i = 0; i < count; ++i) {
    randombytes_buf(key.data(), key.size());
    relay::append_frame(out, FrameType::kGone, key, {});
    if (out.size() >= 64 * 1024 || i + 1 == count) {
      sent = co_await (*link)->write_all(out);
      if (!sent) co_return false;
      out.clear();
    }
  }
  const std::array<std::uint8_t, relay::kPingSize> nonce{9, 9, 9};
  relay::append_frame(out, FrameType::kPing, {}, nonce);
  sent = co_await (*link)->write_all(out);
  if (!sent) co_return false;
  for (int i = 0; i < 64; ++i) {
    auto frame = co_await reader.next(**link);
    if (!frame) co_return false;
    if (frame->type == FrameType::kPong) co_return true;
  }
  co_return false;
}

TEST_F(RelayBoundsTest, GoneFramesForRandomKeysLeaveNothingBehind) {
  asio::ip::tcp::acceptor listener(runner_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::string hostile =
      "https://127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  acceptor_ = bind_with_relay(1, {kRelayAlpn}, hostile);
  ASSERT_TRUE(acceptor_);
  runner_.run([&]() -> asio::awaitable<void> {
    constexpr std::size_t kGone = 50'000;
    const bool said = co_await say_gone_for_random_keys(listener, pki_, kGone);
    CO_ASSERT(said);
    const auto stats = co_await acceptor_->stats();
    EXPECT_EQ(stats.relay_peers, 0u);
  });
}

TEST_F(RelayBoundsTest, PeersRelaysThatNeverAnswerGiveUpTheirSlots) {
  constexpr std::size_t kVisited = 2;
  detail::set_relay_bounds_for_testing({.visited = kVisited});
  // No relay of its own: every relay a record names takes one of the bounded slots. The
  // fixture's relay is not trusted for such relays (they must be in the system's store), so
  // reaching it shows as a certificate failure that names it.
  auto ep = bind_loopback(runner_.executor(), 2, {});
  ASSERT_TRUE(ep);
  ASSERT_TRUE(ep->use_relays(test_secret(2), {}).has_value());
  const std::vector<std::string> dead = dead_relay_urls(kVisited + 1);
  runner_.run([&]() -> asio::awaitable<void> {
    for (const auto& url : dead) {
      const PeerAddress peer{public_key_of(test_secret(9)), {}, {url}};
      auto conn = co_await ep->connect(peer, kRelayAlpn);
      CO_ASSERT(!conn.has_value());
      EXPECT_TRUE(conn.error().message().starts_with("handshake failed: relay " + url + ": "))
          << url << " gave: " << conn.error().message();
    }
    const PeerAddress peer{public_key_of(test_secret(9)), {}, {url_}};
    auto conn = co_await ep->connect(peer, kRelayAlpn);
    CO_ASSERT(!conn.has_value());
    EXPECT_TRUE(conn.error().message().starts_with("handshake failed: relay " + url_ + ": "))
        << conn.error().message();
    const auto stats = co_await ep->stats();
    EXPECT_LE(stats.relay_paths, kVisited);
  });
  ep->close();
}

// A record naming more dead relays than the endpoint keeps paths to: the paths the dial holds
// stay, each fails at once, and so does the dial, naming one of them.
TEST_F(RelayBoundsTest, ARecordNamingMoreDeadRelaysThanPathsFailsAtOnce) {
  constexpr std::size_t kVisited = 2;
  detail::set_relay_bounds_for_testing({.visited = kVisited});
  auto ep = bind_loopback(runner_.executor(), 2, {});
  ASSERT_TRUE(ep);
  ASSERT_TRUE(ep->use_relays(test_secret(2), {}).has_value());
  const std::vector<std::string> dead = dead_relay_urls(kVisited + 2);
  runner_.run([&]() -> asio::awaitable<void> {
    const PeerAddress peer{public_key_of(test_secret(9)), {}, dead};
    auto conn = co_await dial_within(*ep, peer);
    CO_ASSERT(conn.has_value());
    CO_ASSERT(!conn->has_value());
    EXPECT_TRUE(conn->error().message().starts_with("handshake failed: relay https://127.0.0.1:"))
        << conn->error().message();
    const auto stats = co_await ep->stats();
    EXPECT_LE(stats.relay_paths, kVisited);
  });
  ep->close();
}

// Starts a handshake from `c` to `to` as a client that answers Retry: a first Initial and, when
// the reply is a Retry, the Initial that answers it. False when no reply came.
asio::awaitable<bool> start_answering_retry(TestRelayClient& c, const PublicKeyBytes& to) {
  const udp::endpoint local(asio::ip::make_address("127.0.0.2"), 1);
  const udp::endpoint server(asio::ip::make_address("127.0.0.1"), 1);
  testkit::InitialForge first(local, server);
  const auto initial = first.next_datagram();
  ngtcp2_version_cid ours;
  if (ngtcp2_pkt_decode_version_cid(&ours, initial.data(), initial.size(), detail::kScidLen) != 0) {
    co_return false;
  }
  auto sent = co_await c.send(FrameType::kSend, to, initial);
  if (!sent) co_return false;
  // Earlier handshakes of the key may still be sending: only a reply to this Initial counts.
  for (int n = 0; n < 64; ++n) {
    auto frame = co_await c.next();
    if (!frame) co_return false;
    if (frame->type != FrameType::kReceive) continue;
    ngtcp2_version_cid reply;
    if (ngtcp2_pkt_decode_version_cid(&reply, frame->body.data(), frame->body.size(),
                                      detail::kScidLen) != 0 ||
        reply.dcidlen != ours.scidlen ||
        !std::equal(reply.dcid, reply.dcid + reply.dcidlen, ours.scid)) {
      continue;
    }
    auto retry = testkit::parse_retry(frame->body);
    // Anything else is the server's first flight: accepted without a Retry.
    if (!retry) co_return true;
    testkit::InitialForge answer(local, server, retry);
    sent = co_await c.send(FrameType::kSend, to, answer.next_datagram());
    co_return sent.has_value();
  }
  co_return false;
}

// Keys that answer every Retry and start more handshakes than the relay link's share holds: a
// new peer, holding fewer than any of them, takes the slot of one holding the most.
TEST_F(RelayBoundsTest, PendingHandshakesOfKeysThatAnswerRetryLeaveRoomForANewPeer) {
  constexpr detail::AdmissionBounds kBounds{
      .retry_threshold = 2, .per_source = 64, .per_relayed_key = 2, .in_all = 64, .per_relay = 6};
  detail::set_admission_bounds_for_testing(kBounds);
  acceptor_ = bind_with_relay(1, {kRelayAlpn, "zor-test"});
  dialer_ = bind_with_relay(2, {});
  detail::set_admission_bounds_for_testing({});
  ASSERT_TRUE(acceptor_ && dialer_);
  ASSERT_TRUE(wait_home(*acceptor_, true) && wait_home(*dialer_, true));
  runner_.run([&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<TestRelayClient>> attackers;
    for (std::uint8_t i = 0; i < kBounds.per_relay; ++i) {
      auto c = co_await client(100 + i);
      CO_ASSERT(c != nullptr);
      for (std::size_t n = 0; n < 2 * kBounds.per_relayed_key; ++n) {
        const bool started = co_await start_answering_retry(*c, acceptor_->public_key());
        CO_ASSERT(started);
      }
      const bool settled = co_await settle(*c);
      CO_ASSERT(settled);
      attackers.push_back(std::move(c));
    }
    const bool full = co_await eventually([&]() -> asio::awaitable<bool> {
      co_return (co_await acceptor_->stats()).connections == kBounds.per_relay;
    });
    EXPECT_TRUE(full) << "the link's share was never full";

    const PeerAddress peer{acceptor_->public_key(), {}, {url_}};
    auto in = co_await dial_within(*dialer_, peer);
    CO_ASSERT(in.has_value());
    CO_ASSERT_OK(*in);
    EXPECT_EQ((*in)->paths().front().relay, url_);
  });
}

// The set-up of the benchmark's relayed connect-under-flood figure, at the shipped bounds: keys
// that answer every Retry and start twice the handshakes a relayed key may keep, round the keys
// as that flood does. Enough of them to pass the Retry threshold at their own bounds, so the
// table stays past it: from there, every Initial without a token draws a Retry, and the answers
// fill each key up to its bound and no further.
TEST_F(RelayBoundsTest, RelayedKeysThatAnswerRetryKeepTheirBoundPastTheRetryThreshold) {
  constexpr std::size_t kKeys = 2 * detail::kRetryThreshold / detail::kMaxPendingPerRelayedKey;
  constexpr std::size_t kRounds = 2 * detail::kMaxPendingPerRelayedKey;
  acceptor_ = bind_with_relay(1, {kRelayAlpn, "zor-test"});
  ASSERT_TRUE(acceptor_);
  ASSERT_TRUE(wait_home(*acceptor_, true));
  runner_.run([&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<TestRelayClient>> keys;
    for (std::size_t i = 0; i < kKeys; ++i) {
      auto c = co_await client(static_cast<std::uint8_t>(100 + i));
      CO_ASSERT(c != nullptr);
      keys.push_back(std::move(c));
    }
    for (std::size_t round = 0; round < kRounds; ++round) {
      for (auto& c : keys) {
        const bool started = co_await start_answering_retry(*c, acceptor_->public_key());
        CO_ASSERT(started);
      }
    }
    for (auto& c : keys) {
      const bool settled = co_await settle(*c);
      CO_ASSERT(settled);
    }
    EndpointStats stats;
    const bool full = co_await eventually([&]() -> asio::awaitable<bool> {
      stats = co_await acceptor_->stats();
      co_return stats.pending_handshakes == kKeys* detail::kMaxPendingPerRelayedKey;
    });
    EXPECT_TRUE(full) << stats.pending_handshakes << " handshakes pending";
    // The first kRetryThreshold Initials were accepted at once; none of the others was.
    EXPECT_EQ(stats.retries_sent, kKeys * kRounds - detail::kRetryThreshold);
  });
}

TEST_F(RelayBoundsTest, PendingHandshakesOfManyRelayedKeysLeaveRoomForAnother) {
  // The forged Initials ask for "zor-test"; refused at once, they would hold nothing.
  acceptor_ = bind_with_relay(1, {kRelayAlpn, "zor-test"});
  dialer_ = bind_with_relay(2, {});
  ASSERT_TRUE(acceptor_ && dialer_);
  ASSERT_TRUE(wait_home(*acceptor_, true) && wait_home(*dialer_, true));
  runner_.run([&]() -> asio::awaitable<void> {
    // As many keys as one source may have pending handshakes, each with one that never ends.
    std::vector<std::unique_ptr<TestRelayClient>> attackers;
    std::vector<std::unique_ptr<testkit::InitialForge>> forges;
    const udp::endpoint local(asio::ip::make_address("127.0.0.2"), 1);
    const udp::endpoint server(asio::ip::make_address("127.0.0.1"), 1);
    for (std::size_t i = 0; i < detail::kMaxPendingPerSource; ++i) {
      auto c = co_await client(static_cast<std::uint8_t>(100 + i));
      CO_ASSERT(c != nullptr);
      forges.push_back(std::make_unique<testkit::InitialForge>(local, server));
      // Up to two Initials: the first may be answered with a Retry, the second never is.
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto sent = co_await c->send(FrameType::kSend, acceptor_->public_key(),
                                     forges.back()->next_datagram());
        CO_ASSERT_OK(sent);
        std::optional<relay::testing::ReceivedFrame> reply;
        for (int n = 0; n < 8 && !reply; ++n) {
          auto frame = co_await c->next();
          CO_ASSERT(frame.has_value());
          if (frame->type == FrameType::kReceive) reply = std::move(*frame);
        }
        CO_ASSERT(reply.has_value());
        auto retry = testkit::parse_retry(reply->body);
        if (!retry) break;
        CO_ASSERT(attempt == 0);
        forges.back() = std::make_unique<testkit::InitialForge>(local, server, retry);
      }
      attackers.push_back(std::move(c));
    }
    const auto attacked = co_await acceptor_->stats();
    EXPECT_GE(attacked.connections, detail::kMaxPendingPerSource);

    const PeerAddress peer{acceptor_->public_key(), {}, {url_}};
    auto in = co_await dial_within(*dialer_, peer);
    CO_ASSERT(in.has_value());
    CO_ASSERT_OK(*in);
    EXPECT_EQ((*in)->paths().front().relay, url_);
  });
}

}  // namespace
}  // namespace zor::quic::testing
