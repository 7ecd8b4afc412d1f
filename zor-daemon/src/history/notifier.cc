#include "zor/daemon/history/notifier.h"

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
  // Forgets the waiter however the wait ends, also when the runtime destroys this frame: a
  // notify from another thread (a subscriber's writer) must never reach a timer whose
  // io_context is gone.
  struct Forget {
    Notifier& notifier;
    const std::shared_ptr<asio::steady_timer>& timer;
    ~Forget() {
      std::lock_guard lock(notifier.mutex_);
      if (notifier.waiter_ == timer) notifier.waiter_.reset();
    }
  } forget{*this, timer};
  std::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

void Notifier::notify() {
  std::lock_guard lock(mutex_);
  if (!waiter_) {
    permit_ = true;
    return;
  }
  // The timer belongs to the waiter's executor; cancel it there, not on this thread.
  // The handler only refers to the timer: if the runtime goes away first, the waiting frame
  // takes its timer with it.
  auto timer = std::move(waiter_);
  asio::post(timer->get_executor(), [weak = std::weak_ptr(timer)] {
    if (auto live = weak.lock()) live->cancel();
  });
}

}  // namespace zor::daemon
