// Every waiting operation gives way to a time-out promptly (`op || timer`) and leaves nothing
// behind.
#include <asio/experimental/awaitable_operators.hpp>

#include "loopback_pair.h"
#include "test_support.h"

namespace zor::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

TEST(CancelTest, ConnectCancelledDuringTheHandshakeLeavesNothing) {
  IoRunner runner;
  auto dialer = bind_loopback(runner.executor(), 2, {});
  ASSERT_TRUE(dialer);
  // A peer that swallows everything keeps the handshake going until the time-out.
  udp::socket silent(runner.io(), kLoopback4);
  runner.run([&]() -> asio::awaitable<void> {
    PeerAddress peer{public_key_of(test_secret(1)), {silent.local_endpoint()}};
    auto result = co_await (dialer->connect(peer, "zor-test/a") || sleep_for(100ms));
    EXPECT_EQ(result.index(), 1u);
    // The attempt was abandoned before the cancelled connect completed.
    auto stats = co_await dialer->stats();
    EXPECT_EQ(stats.connections, 0u);
    EXPECT_EQ(stats.routes, 0u);
    EXPECT_EQ(stats.waiting_operations, 0u);
  });
}

TEST(CancelTest, WaitingOperationsGiveWayToATimer) {
  IoRunner runner;
  LoopbackPair pair(runner);
  ASSERT_TRUE(pair);
  pair.run_connected([&](Connection& conn, Connection& accepted) -> asio::awaitable<void> {
    auto out = co_await conn.open_bi();
    CO_ASSERT_OK(out);
    CO_ASSERT_OK(co_await out->send.write_all(as_bytes("first")));
    auto in = co_await accepted.accept_bi();
    CO_ASSERT_OK(in);
    auto first = co_await in->recv.read_exact(5);
    CO_ASSERT_OK(first);

    EXPECT_EQ((co_await (in->recv.read_some(100) || sleep_for(30ms))).index(), 1u);
    EXPECT_EQ((co_await (in->recv.read_exact(1) || sleep_for(30ms))).index(), 1u);
    EXPECT_EQ((co_await (accepted.accept_bi() || sleep_for(30ms))).index(), 1u);
    EXPECT_EQ((co_await (accepted.closed() || sleep_for(30ms))).index(), 1u);
    EXPECT_EQ((co_await (pair.acceptor->accept() || sleep_for(30ms))).index(), 1u);
    EXPECT_EQ((co_await pair.acceptor->stats()).waiting_operations, 0u);

    // The stream still works after its reads were cancelled.
    CO_ASSERT_OK(co_await out->send.write_all(as_bytes("second")));
    out->send.finish();
    auto rest = co_await in->recv.read_to_end(100);
    CO_ASSERT_OK(rest);
    EXPECT_EQ(as_text(*rest), "second");
  });
}

TEST(CancelTest, WriteWaitingForRoomGivesWay) {
  IoRunner runner;
  TransportConfig small;
  small.stream_receive_window = 16 << 10;
  small.max_stream_receive_window = 16 << 10;
  TransportConfig tiny_buffer;
  tiny_buffer.stream_send_buffer = 32 << 10;
  LoopbackPair pair(runner, {.acceptor_config = small, .dialer_config = tiny_buffer});
  ASSERT_TRUE(pair);
  pair.run_connected([&](Connection& conn, Connection& /*accepted*/) -> asio::awaitable<void> {
    auto out = co_await conn.open_bi();
    CO_ASSERT_OK(out);
    // Nobody reads: the peer's window and then our buffer fill up.
    std::vector<std::uint8_t> big(1 << 20, 0x5a);
    auto result = co_await (out->send.write_all(big) || sleep_for(200ms));
    EXPECT_EQ(result.index(), 1u);
    EXPECT_EQ((co_await pair.dialer->stats()).waiting_operations, 0u);
  });
}

}  // namespace
}  // namespace zor::quic::testing
