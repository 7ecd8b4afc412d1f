// Destroying a runtime while connections are open and operations wait on them, the way a host
// does: stop the io_context, join its threads, then drop the endpoints and the io_context (in
// either order). Run under ASan/LSan and TSan, this catches use-after-free, leaks and races.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "loopback_pair.h"
#include "test_support.h"

namespace zor::quic::testing {
namespace {

class ShutdownTest : public ::testing::TestWithParam<bool> {};

asio::awaitable<void> accept_forever(std::shared_ptr<Endpoint> endpoint) {
  for (int i = 0; i < 100; ++i) {
    if (!co_await endpoint->accept()) co_return;
  }
}

asio::awaitable<void> read_forever(RecvStream stream) {
  for (int i = 0; i < 100; ++i) {
    if (!co_await stream.read_exact(1 << 20)) co_return;
  }
}

asio::awaitable<void> wait_closed(Connection conn) { co_await conn.closed(); }

asio::awaitable<void> write_forever(SendStream stream) {
  std::vector<std::uint8_t> block(1 << 20, 1);
  for (int i = 0; i < 1000; ++i) {
    if (!co_await stream.write_all(block)) co_return;
  }
}

TEST_P(ShutdownTest, RuntimeDestroyedWithOpenConnectionsAndWaitingOperations) {
  const bool endpoints_first = GetParam();
  IoRunner runner;
  LoopbackPair pair(runner);
  ASSERT_TRUE(pair);
  pair.run_connected([&](Connection& conn, Connection& accepted) -> asio::awaitable<void> {
    auto out = co_await conn.open_bi();
    CO_ASSERT_OK(out);
    CO_ASSERT_OK(co_await out->send.write_all(as_bytes("x")));
    auto in = co_await accepted.accept_bi();
    CO_ASSERT_OK(in);

    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, accept_forever(pair.acceptor), asio::detached);
    asio::co_spawn(executor, read_forever(std::move(in->recv)), asio::detached);
    asio::co_spawn(executor, wait_closed(conn), asio::detached);
    asio::co_spawn(executor, write_forever(std::move(out->send)), asio::detached);
    EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> {
      co_return (co_await pair.acceptor->stats()).waiting_operations >= 2 &&
          (co_await pair.dialer->stats()).waiting_operations >= 1;
    }));
  });

  runner.stop();
  if (endpoints_first) {
    pair.acceptor.reset();
    pair.dialer.reset();
    runner.destroy_io();
  } else {
    runner.destroy_io();
    // The endpoints shut down with the io_context; their handles stay harmless.
    EXPECT_FALSE(pair.acceptor->local_endpoints().empty());
    pair.acceptor->close();
    pair.acceptor.reset();
    pair.dialer.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(BothOrders, ShutdownTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "EndpointsFirst" : "IoContextFirst";
});

}  // namespace
}  // namespace zor::quic::testing
