/*
 * Lets a coroutine sleep until another thread signals it, using a timer that never expires and is
 * cancelled to wake it. A signal with nobody waiting is kept as a single permit, so several such
 * signals release just one later wait. The mutex guards both the permit and the waiter slot.
 */
#include "zor/daemon/notifier.h"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zor::daemon {

asio::awaitable<void> Notifier::wait() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
    timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                 asio::steady_timer::time_point::max());
    waiter_ = timer;
  }
  std::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::lock_guard lock(mutex_);
  // A notify has already emptied the slot; if the wait ended otherwise, clearing it makes the next
  // notify leave a permit.
  if (waiter_ == timer) waiter_.reset();
}

void Notifier::notify() {
  std::lock_guard lock(mutex_);
  if (!waiter_) {
    permit_ = true;
    return;
  }
  // The timer belongs to the waiter's executor; cancel it there, not on this thread.
  auto timer = std::move(waiter_);
  asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

}  // namespace zor::daemon
