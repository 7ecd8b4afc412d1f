/*
 * Replaces a scheduler's time and sleep with ones that the test controls. clock() hands out two
 * hooks over one shared State: the first reads the set time, the second records the duration asked
 * for and waits on a timer with no real expiry. wait_for_sleeps() watches those records, and
 * end_window() expires the latest timer. Host threads and the test thread meet in State, so the
 * time is atomic and the rest is guarded by the mutex.
 */
#include "support/test_window_clock.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace zor::daemon::testing {

using TimePoint = asio::steady_timer::clock_type::time_point;

struct TestWindowClock::State {
  std::atomic<std::uint64_t> now;
  std::mutex mutex;
  std::condition_variable asked_more;
  // Grows with each sleep and is never cleared, so counts run from the start: the second window is
  // awaited with a count of 2, not 1.
  std::vector<std::chrono::seconds> asked;
  // Weak: the timer belongs to the host's io_context and must die with it.
  std::weak_ptr<asio::steady_timer> sleeping;
};

namespace {

// On a strand of its own, where end_window() also touches the timer.
asio::awaitable<void> wait_until_ended(std::shared_ptr<TestWindowClock::State> state,
                                       std::chrono::seconds asked) {
  auto timer =
      std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, TimePoint::max());
  {
    std::lock_guard lock(state->mutex);
    // Stored under the same lock as the request, so a test that has seen the request also finds
    // its timer. A later sleep replaces an earlier one here.
    state->sleeping = timer;
    state->asked.push_back(asked);
  }
  state->asked_more.notify_all();
  asio::error_code ended;
  // Moving the expiry cancels a wait in progress with an error; redirecting it into `ended` makes
  // that a normal return instead of an exception.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
}

asio::awaitable<void> gated_sleep(std::shared_ptr<TestWindowClock::State> state,
                                  std::chrono::seconds asked) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The strand becomes the executor of the coroutine and of its timer, so what end_window() posts
  // there cannot run at the same time as the code that starts the wait.
  co_await asio::co_spawn(asio::make_strand(executor), wait_until_ended(std::move(state), asked),
                          asio::use_awaitable);
}

}  // namespace

TestWindowClock::TestWindowClock(std::uint64_t now) : state_(std::make_shared<State>()) {
  state_->now.store(now);
}

WindowClock TestWindowClock::clock() const {
  return {[state = state_] { return state->now.load(); },
          [state = state_](std::chrono::seconds asked) { return gated_sleep(state, asked); }};
}

void TestWindowClock::set_now(std::uint64_t now) { state_->now.store(now); }

std::vector<std::chrono::seconds> TestWindowClock::wait_for_sleeps(std::size_t count,
                                                                   std::chrono::seconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->asked_more.wait_for(lock, limit, [&] { return state_->asked.size() >= count; });
  if (state_->asked.size() < count) {
    ADD_FAILURE() << "waited for " << count << " window sleeps, saw " << state_->asked.size();
  }
  return state_->asked;
}

void TestWindowClock::end_window() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(state_->mutex);
    // Null when no sleep was asked for yet, or when the latest one has returned and released its
    // timer.
    timer = state_->sleeping.lock();
  }
  if (!timer) {
    ADD_FAILURE() << "no window is sleeping";
    return;
  }
  // An expiry in the past also ends a wait that has not begun yet.
  asio::post(timer->get_executor(), [timer] { timer->expires_at(TimePoint::min()); });
}

}  // namespace zor::daemon::testing
