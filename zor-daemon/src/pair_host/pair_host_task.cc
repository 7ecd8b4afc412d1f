#include "pair_host/pair_host_task.h"

#include <asio/cancellation_state.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "zor/daemon/host/runtime.h"

namespace zor::daemon {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = asio::steady_timer::clock_type;

asio::awaitable<void> wait_for_abort(std::shared_ptr<asio::steady_timer> gate) {
  // Cancelled by abort() while waiting, or already expired by it: the gate is open either way.
  asio::error_code opened;
  co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, opened));
}

// A cancellation that lands between two operations surfaces as an exception at the next one;
// after an abort that is the task's quiet end, anything else a failure of the work.
asio::awaitable<void> reporting_failures(asio::awaitable<void> work) {
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) detail::report_task_exception(failure);
}

asio::awaitable<void> until_aborted(asio::awaitable<void> work,
                                    std::shared_ptr<asio::steady_timer> gate) {
  co_await (reporting_failures(std::move(work)) || wait_for_abort(std::move(gate)));
}

}  // namespace

AbortableTask AbortableTask::spawn(const asio::any_io_executor& executor,
                                   asio::awaitable<void> work) {
  const asio::strand<asio::any_io_executor> strand = asio::make_strand(executor);
  auto gate = std::make_shared<asio::steady_timer>(strand, Clock::time_point::max());
  Runtime::spawn(strand, until_aborted(std::move(work), gate));
  return AbortableTask(std::move(gate));
}

void AbortableTask::abort() const {
  // An expiry in the past also opens a wait that has not started yet.
  asio::post(gate_->get_executor(), [gate = gate_] { gate->expires_at(Clock::time_point::min()); });
}

}  // namespace zor::daemon
