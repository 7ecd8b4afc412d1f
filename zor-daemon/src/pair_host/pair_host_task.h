// A detached task that its owner can abort: how a window keeps its meet-up tasks.
//
//   AbortableTask task = AbortableTask::spawn(executor, run_meet_up(...));
//   ...
//   task.abort();   // the task ends where it waits and releases what it holds
//
// An aborted task is cancelled (terminal cancellation) at the operation it waits on; the work must
// end without a word when it finds itself cancelled. The handle may be copied and used from any
// thread, and must be released before the io_context beneath `executor` is destroyed.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <utility>

namespace zor::daemon {

class AbortableTask {
 public:
  // Runs `work` on a strand of its own over `executor`. An exception that escapes `work`, unless
  // the abort caused it, is reported as for any detached task.
  static AbortableTask spawn(const asio::any_io_executor& executor, asio::awaitable<void> work);

  // Ends the task; does nothing once the task has ended or was aborted before.
  void abort() const;

 private:
  explicit AbortableTask(std::shared_ptr<asio::steady_timer> gate) : gate_(std::move(gate)) {}

  // Expires once abort() is called; touched only on the task's strand.
  std::shared_ptr<asio::steady_timer> gate_;
};

}  // namespace zor::daemon
