// An asynchronous notifier with one stored permit: a notify before the wait is not lost.
//
//   co_await wake->wait();     // in the pump
//   wake->notify();            // from any thread
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <mutex>

namespace zor::daemon {

class Notifier {
 public:
  // Completes at once when a permit is stored (and takes it), else at the next notify. Honours
  // cancellation. One waiter at a time.
  asio::awaitable<void> wait();
  void notify();

 private:
  std::mutex mutex_;
  bool permit_ = false;
  std::shared_ptr<asio::steady_timer> waiter_;
};

}  // namespace zor::daemon
