// Every waiting operation gives way to a time-out promptly (`op || timer`) and leaves nothing
// behind.
#include <asio/experimental/awaitable_operators.hpp>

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
  auto acceptor = bind_loopback(runner.executor(), 1, {"zor-test/a"});
  auto dialer = bind_loopback(runner.executor(), 2, {});
  ASSERT_TRUE(acceptor && dialer);
  runner.run([&]() -> asio::awaitable<void> {
    auto conn = co_await dialer->connect(address_of(*acceptor), "zor-test/a");
    CO_ASSERT_OK(conn);
    auto accepted = co_await acceptor->accept();
    CO_ASSERT_OK(accepted);
    auto out = co_await conn->open_bi();
    CO_ASSERT_OK(out);
    CO_ASSERT_OK(co_await out->send.write_all(as_bytes("first")));
    auto in = co_await accepted->accept_bi();
    CO_ASSERT_OK(in);
    auto first = co_await in->recv.read_exact(5);
    CO_ASSERT_OK(first);

    EXPECT_EQ((co_await (in->recv.read_some(100) || sleep_for(30ms))).index(), 1u);
    EXPECT_EQ((co_await (in->recv.read_exact(1) || sleep_for(30ms))).index(), 1u);
    EXPECT_EQ((co_await (accepted->accept_bi() || sleep_for(30ms))).index(), 1u);
    EXPECT_EQ((co_await (accepted->closed() || sleep_for(30ms))).index(), 1u);
    EXPECT_EQ((co_await (acceptor->accept() || sleep_for(30ms))).index(), 1u);
    EXPECT_EQ((co_await acceptor->stats()).waiting_operations, 0u);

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
  auto acceptor = bind_loopback(runner.executor(), 1, {"zor-test/a"}, small);
  TransportConfig tiny_buffer;
  tiny_buffer.stream_send_buffer = 32 << 10;
  auto dialer = bind_loopback(runner.executor(), 2, {}, tiny_buffer);
  ASSERT_TRUE(acceptor && dialer);
  runner.run([&]() -> asio::awaitable<void> {
    auto conn = co_await dialer->connect(address_of(*acceptor), "zor-test/a");
    CO_ASSERT_OK(conn);
    auto accepted = co_await acceptor->accept();
    CO_ASSERT_OK(accepted);
    auto out = co_await conn->open_bi();
    CO_ASSERT_OK(out);
    // Nobody reads: the peer's window and then our buffer fill up.
    std::vector<std::uint8_t> big(1 << 20, 0x5a);
    auto result = co_await (out->send.write_all(big) || sleep_for(200ms));
    EXPECT_EQ(result.index(), 1u);
    EXPECT_EQ((co_await dialer->stats()).waiting_operations, 0u);
  });
}

}  // namespace
}  // namespace zor::quic::testing
