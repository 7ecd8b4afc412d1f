// Endpoint-level protocol behaviour: stateless resets, version negotiation, time-outs and
// keep-alive (with shortened timers).
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "loopback_pair.h"
#include "quic/connection/conn_impl.h"
#include "test_support.h"

namespace zor::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// The first stream of a connection, seen from both ends.
struct FirstStream {
  BiStream out;
  BiStream in;
};

// Fills `first`, or fails the test. The acceptor learns of a stream from its first bytes, so the
// dialer writes `bytes` before the stream is accepted.
asio::awaitable<void> open_first_stream(Connection& conn, Connection& accepted,
                                        std::span<const std::uint8_t> bytes,
                                        std::optional<FirstStream>& first) {
  auto out = co_await conn.open_bi();
  CO_ASSERT_OK(out);
  auto wrote = co_await out->send.write_all(bytes);
  CO_ASSERT_OK(wrote);
  auto in = co_await accepted.accept_bi();
  CO_ASSERT_OK(in);
  first.emplace(FirstStream{std::move(*out), std::move(*in)});
}

TEST(TransportTest, PeerThatForgotTheConnectionEndsItWithAStatelessReset) {
  IoRunner runner;
  LoopbackPair pair(runner);
  ASSERT_TRUE(pair);
  UdpRelay& relay = pair.relay_between();
  pair.run_connected([&](Connection& conn, Connection& /*accepted*/) -> asio::awaitable<void> {
    // The same identity restarted elsewhere knows nothing of the connection, but derives the
    // same reset tokens.
    auto restarted = bind_loopback(runner.executor(), 1, {"zor-test/a"});
    CO_ASSERT(restarted);
    relay.set_target(restarted->local_endpoints().front());
    // Any packet the dialer still sends draws the reset, an acknowledgement included, so the
    // connection may already be gone before this stream is opened or written.
    auto s = co_await conn.open_bi();
    if (s) {
      auto wrote = co_await s->send.write_all(as_bytes("anyone there?"));
      if (wrote) s->send.finish();
    }

    auto reason = co_await conn.closed();
    CO_ASSERT_OK(reason);
    EXPECT_EQ(reason->kind, CloseReason::Kind::kReset);
    EXPECT_EQ(reason->message(), "reset by peer");
    EXPECT_EQ((co_await restarted->stats()).connections, 0u);
  });
}

TEST(TransportTest, AnAnswerLeavesWithTheAcknowledgementOfWhatItAnswers) {
  IoRunner runner;
  LoopbackPair pair(runner);
  ASSERT_TRUE(pair);
  UdpRelay& relay = pair.relay_between();
  constexpr int kWarmUpTurns = 10;
  constexpr int kTurns = 40;
  const std::vector<std::uint8_t> message(100, 0x5a);
  // A sanitizer build on a busy machine may take longer than the shipped grace to answer; the
  // count is about what leaves together, not about how fast the answer comes.
  detail::set_reply_grace_for_testing(100ms);
  struct RestoreGrace {
    ~RestoreGrace() { detail::set_reply_grace_for_testing(detail::kReplyGrace); }
  } restore_grace;
  pair.run_connected([&](Connection& conn, Connection& accepted) -> asio::awaitable<void> {
    std::optional<FirstStream> first;
    co_await open_first_stream(conn, accepted, message, first);
    CO_ASSERT(first);
    BiStream& in = first->in;
    BiStream& out = first->out;
    // Each side answers every message it reads with the same bytes, `turns` times.
    auto echo = [&](RecvStream& recv, SendStream& send, int turns) -> asio::awaitable<void> {
      for (int i = 0; i < turns; ++i) {
        auto got = co_await recv.read_exact(message.size());
        CO_ASSERT_OK(got);
        auto sent = co_await send.write_all(*got);
        CO_ASSERT_OK(sent);
      }
    };
    // The handshake's last packets and the path probes are over by then.
    co_await (echo(in.recv, in.send, kWarmUpTurns) && echo(out.recv, out.send, kWarmUpTurns));
    const std::uint64_t before = relay.forwarded();
    co_await (echo(in.recv, in.send, kTurns) && echo(out.recv, out.send, kTurns));
    // A message carries the ACK of the one it answers: one datagram a message, where an ACK sent
    // ahead of each answer, or after an answer written too soon for it, makes it two. Few ACKs
    // still go alone (the last message's, or when an answer misses the grace on a busy machine).
    const std::uint64_t datagrams = relay.forwarded() - before;
    EXPECT_LE(datagrams, 2 * kTurns * 11 / 10)
        << datagrams << " datagrams for " << 2 * kTurns << " messages";
  });
}

TEST(TransportTest, AMessageNobodyAnswersIsStillAcknowledged) {
  IoRunner runner;
  constexpr std::size_t kMessage = 100;
  constexpr int kRounds = 3;
  // The dialer may have one message unacknowledged, so each write waits for the ACK of the one
  // before it. In an answered round the ACK rides on the answer; in an unanswered one it is held
  // for an answer that never comes, right after a round whose grace may still be pending, and
  // must leave all the same.
  LoopbackPair::Options options;
  options.dialer_config.stream_send_buffer = kMessage;
  LoopbackPair pair(runner, options);
  ASSERT_TRUE(pair);
  const std::vector<std::uint8_t> message(kMessage, 0x3c);
  pair.run_connected([&](Connection& conn, Connection& accepted) -> asio::awaitable<void> {
    std::optional<FirstStream> first;
    co_await open_first_stream(conn, accepted, message, first);
    CO_ASSERT(first);
    BiStream& in = first->in;
    BiStream& out = first->out;
    auto rounds = [&]() -> asio::awaitable<void> {
      for (int round = 0; round < kRounds; ++round) {
        auto asked = co_await in.recv.read_exact(kMessage);
        CO_ASSERT_OK(asked);
        auto answered = co_await in.send.write_all(*asked);
        CO_ASSERT_OK(answered);
        auto answer = co_await out.recv.read_exact(kMessage);
        CO_ASSERT_OK(answer);
        auto next = co_await out.send.write_all(message);
        CO_ASSERT_OK(next);
        // Read, never answered: the write after it needs the ACK the grace holds back.
        auto unanswered = co_await in.recv.read_exact(kMessage);
        CO_ASSERT_OK(unanswered);
        auto after = co_await out.send.write_all(message);
        CO_ASSERT_OK(after);
      }
    };
    auto outcome = co_await (rounds() || sleep_for(10s));
    EXPECT_EQ(outcome.index(), 0u) << "a write still waits for the ACK of an unanswered message";
  });
}

TEST(TransportTest, UnknownVersionGetsAVersionNegotiationReply) {
  IoRunner runner;
  auto endpoint = bind_loopback(runner.executor(), 1, {"zor-test/a"});
  ASSERT_TRUE(endpoint);
  udp::socket probe(runner.io(), kLoopback4);
  // A long header for version 0x1a2a3a4a, padded to the 1200 bytes an Initial must have.
  std::vector<std::uint8_t> packet(1200, 0);
  const std::vector<std::uint8_t> dcid = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::uint8_t> scid = {0xa1, 0xa2, 0xa3, 0xa4};
  packet[0] = 0xc0;
  packet[1] = 0x1a;
  packet[2] = 0x2a;
  packet[3] = 0x3a;
  packet[4] = 0x4a;
  packet[5] = static_cast<std::uint8_t>(dcid.size());
  std::copy(dcid.begin(), dcid.end(), packet.begin() + 6);
  packet[14] = static_cast<std::uint8_t>(scid.size());
  std::copy(scid.begin(), scid.end(), packet.begin() + 15);
  probe.send_to(asio::buffer(packet), endpoint->local_endpoints().front());

  std::vector<std::uint8_t> reply(1500);
  std::size_t n = 0;
  runner.run([&]() -> asio::awaitable<void> {
    auto receive = [&]() -> asio::awaitable<void> {
      udp::endpoint from;
      std::error_code ec;
      n = co_await probe.async_receive_from(asio::buffer(reply), from,
                                            asio::redirect_error(asio::use_awaitable, ec));
    };
    co_await (receive() || sleep_for(5s));
  });
  ASSERT_GE(n, 7u + dcid.size() + scid.size() + 8u);
  reply.resize(n);
  EXPECT_NE(reply[0] & 0x80, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 1, reply.begin() + 5),
            std::vector<std::uint8_t>(4, 0));
  // The reply goes back to our source ID and names our destination ID as its source.
  ASSERT_EQ(reply[5], scid.size());
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 6, reply.begin() + 10), scid);
  ASSERT_EQ(reply[10], dcid.size());
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 11, reply.begin() + 19), dcid);
  bool offers_v1 = false;
  for (std::size_t i = 19; i + 4 <= reply.size(); i += 4) {
    offers_v1 |= reply[i] == 0 && reply[i + 1] == 0 && reply[i + 2] == 0 && reply[i + 3] == 1;
  }
  EXPECT_TRUE(offers_v1);
  EXPECT_EQ((reply.size() - 19) % 4, 0u);
}

// Waits until both ends of the connection are closed and checks that each timed out.
asio::awaitable<void> expect_both_timed_out(Connection& dialed, Connection& accepted) {
  for (Connection* end : {&dialed, &accepted}) {
    auto reason = co_await end->closed();
    CO_ASSERT_OK(reason);
    EXPECT_EQ(reason->kind, CloseReason::Kind::kTimedOut);
  }
}

TEST(TransportTest, IdleConnectionTimesOutWithoutKeepAlive) {
  IoRunner runner;
  TransportConfig config;
  config.keep_alive_interval = 0ms;
  config.max_idle_timeout = 300ms;
  LoopbackPair pair(runner, {.acceptor_config = config, .dialer_config = config});
  ASSERT_TRUE(pair);
  pair.run_connected([&](Connection& conn, Connection& accepted) -> asio::awaitable<void> {
    co_await expect_both_timed_out(conn, accepted);
  });
}

TEST(TransportTest, KeepAliveHoldsAnIdleConnectionUntilThePeerFallsSilent) {
  IoRunner runner;
  TransportConfig config;
  config.keep_alive_interval = 100ms;
  config.max_idle_timeout = 500ms;
  LoopbackPair pair(runner, {.acceptor_config = config, .dialer_config = config});
  ASSERT_TRUE(pair);
  UdpRelay& relay = pair.relay_between();
  pair.run_connected([&](Connection& conn, Connection& accepted) -> asio::awaitable<void> {
    // Three idle time-outs pass without a byte of application data.
    auto before = relay.forwarded();
    co_await sleep_for(1500ms);
    EXPECT_FALSE(conn.close_reason().has_value());
    EXPECT_FALSE(accepted.close_reason().has_value());
    EXPECT_GT(relay.forwarded(), before);

    relay.set_dropping(true);
    co_await expect_both_timed_out(conn, accepted);
  });
}

TEST(TransportTest, HandshakeTimeOutFailsTheConnect) {
  IoRunner runner;
  TransportConfig config;
  config.handshake_timeout = 300ms;
  auto dialer = bind_loopback(runner.executor(), 2, {}, config);
  ASSERT_TRUE(dialer);
  udp::socket silent(runner.io(), kLoopback4);
  runner.run([&]() -> asio::awaitable<void> {
    PeerAddress peer{public_key_of(test_secret(1)), {silent.local_endpoint()}};
    auto result = co_await dialer->connect(peer, "zor-test/a");
    CO_ASSERT(!result);
    EXPECT_EQ(result.error().code, ErrorCode::kHandshakeFailed);
    EXPECT_NE(result.error().message().find("timed out"), std::string::npos)
        << result.error().message();
  });
}

}  // namespace
}  // namespace zor::quic::testing
