// Work awaited on another strand: its result, its exception, and a cancellation that reaches it
// on its own strand.
#include "mdns/run_on_strand.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <stdexcept>

#include "zor/testkit/co_assert.h"
#include "zor/testkit/io_runner.h"

namespace zor::net::mdns {
namespace {

using namespace asio::experimental::awaitable_operators;
using testkit::IoRunner;

TEST(RunOnStrandTest, ResultAndExceptionComeBackFromTheStrand) {
  IoRunner runner;
  Strand strand = asio::make_strand(runner.executor());
  auto on_strand = [strand]() -> asio::awaitable<int> {
    co_return strand.running_in_this_thread() ? 42 : -1;
  };
  auto throwing = []() -> asio::awaitable<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  runner.run([&]() -> asio::awaitable<void> {
    const int value = co_await run_on_strand(strand, on_strand());
    EXPECT_EQ(value, 42);
    std::string caught;
    try {
      co_await run_on_strand(strand, throwing());
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "broken");
  });
}

TEST(RunOnStrandTest, CancellingTheAwaiterCancelsTheWorkOnItsStrand) {
  IoRunner runner;
  Strand strand = asio::make_strand(runner.executor());
  bool cancelled_on_strand = false;
  // Waits for ever unless cancelled.
  auto endless = [&]() -> asio::awaitable<int> {
    asio::steady_timer timer(strand, asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    cancelled_on_strand = ec == asio::error::operation_aborted && strand.running_in_this_thread();
    co_return 0;
  };
  runner.run([&]() -> asio::awaitable<void> {
    // The right side completes at once, so `||` cancels the left one and waits for it to end.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto winner =
        co_await (run_on_strand(strand, endless()) || asio::post(executor, asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
    EXPECT_TRUE(cancelled_on_strand);
  });
}

}  // namespace
}  // namespace zor::net::mdns
