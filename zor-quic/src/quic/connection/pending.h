// How the awaitable operations of the QUIC layer wait for protocol events.
//
// An operation is a small object with
//   using Result = ...;
//   std::optional<Result> poll(Pending& self);   // done, or self.wait_on(some WaitSet)
//   Result cancel();                             // gives up (and releases what it started)
// `async_pending(core, op)` turns it into an `asio::awaitable<Result>`: the operation is polled on
// the endpoint's strand (inline when the strand is free), again whenever a WaitSet it waits on is
// woken, and completes by deferring its result to the awaiting coroutine's executor. The
// coroutine therefore never resumes on the endpoint's strand: whatever application code it runs
// next (a callable that blocks, a slow subscriber, file I/O) holds at most the worker it runs on,
// while the endpoint goes on receiving, acknowledging and dialling on the other. Deferred, the
// result runs next on this thread once the strand handler has returned, so no other worker is
// woken for each step, and a loop of calls that complete at once cannot grow the stack.
//
// Cancellation: the awaiting coroutine's cancellation slot gets a handler that only posts the
// cancel request to the strand, so it is safe on the caller's side; the slot is cleared on the
// caller's executor just before the result is delivered, as Asio requires.
//
// Shutdown: the endpoint keeps every started operation in a registry. When the io_context is
// destroyed, the endpoint drops their handlers (and so the waiting coroutine frames) without
// calling them, as Asio does with its own pending operations.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/defer.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zor/quic/error.h"

namespace zor::quic::detail {

class EndpointCore;
class WaitSet;

class Pending : public std::enable_shared_from_this<Pending> {
 public:
  explicit Pending(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  virtual ~Pending();
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // Strand only: poll again when `set` is woken.
  void wait_on(WaitSet& set);

  // Strand only.
  virtual void poll() = 0;
  virtual void cancel() = 0;
  // Drops the handler without calling it (io_context shutdown).
  virtual void discard() = 0;

  // Any thread.
  void request_cancel();

  EndpointCore& core() { return *core_; }

 protected:
  bool waiting() const { return !sets_.empty(); }
  void unregister_all();
  // Leaves every WaitSet and the endpoint's registry; called once, on completion.
  void retire();

 private:
  friend class WaitSet;
  void schedule_poll();

  std::shared_ptr<EndpointCore> core_;
  std::vector<WaitSet*> sets_;
};

// Operations waiting for one kind of event of one object. Strand only.
class WaitSet {
 public:
  WaitSet() = default;
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;
  ~WaitSet();

  // Each waiting operation is polled again soon (after the current strand handler), once.
  void wake_all();

 private:
  friend class Pending;
  std::vector<std::shared_ptr<Pending>> waiters_;
};

// Registers `op` with the endpoint and polls it on the strand.
void start_pending(const std::shared_ptr<Pending>& op);

[[noreturn]] void pending_waits_on_nothing();

struct CancelRequest {
  std::weak_ptr<Pending> op;
  void operator()(asio::cancellation_type) const {
    if (auto p = op.lock()) p->request_cancel();
  }
};

template <typename Op, typename Handler>
class PendingOp final : public Pending {
 public:
  using Result = typename Op::Result;

  PendingOp(std::shared_ptr<EndpointCore> core, Op op, Handler handler,
            const asio::any_io_executor& fallback)
      : Pending(std::move(core)),
        op_(std::move(op)),
        slot_(asio::get_associated_cancellation_slot(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler, fallback),
                           asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void attach_cancellation() {
    if (slot_.is_connected())
      slot_.template emplace<CancelRequest>(CancelRequest{weak_from_this()});
  }

  void poll() override {
    if (!handler_) return;
    auto self = shared_from_this();
    if (std::optional<Result> result = op_.poll(*this)) {
      complete(std::move(*result));
    } else if (!waiting()) {
      pending_waits_on_nothing();
    }
  }

  void cancel() override {
    if (!handler_) return;
    auto self = shared_from_this();
    complete(op_.cancel());
  }

  void discard() override {
    auto self = shared_from_this();
    unregister_all();
    if (slot_.is_connected()) slot_.clear();
    handler_.reset();
  }

 private:
  void complete(Result result) {
    retire();
    Handler handler = std::move(*handler_);
    handler_.reset();
    asio::defer(work_,
                [handler = std::move(handler), slot = slot_, result = std::move(result)]() mutable {
                  if (slot.is_connected()) slot.clear();
                  std::move(handler)(std::move(result));
                });
  }

  Op op_;
  asio::cancellation_slot slot_;
  asio::any_io_executor work_;
  std::optional<Handler> handler_;
};

// The strand executor of `core`, for handlers that have no executor of their own.
asio::any_io_executor fallback_executor(EndpointCore& core);

template <typename Op>
asio::awaitable<typename Op::Result> async_pending(std::shared_ptr<EndpointCore> core, Op op) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(typename Op::Result)>(
      [](auto handler, std::shared_ptr<EndpointCore> core, Op op) {
        auto fallback = fallback_executor(*core);
        auto pending = std::make_shared<PendingOp<Op, decltype(handler)>>(
            std::move(core), std::move(op), std::move(handler), fallback);
        pending->attach_cancellation();
        start_pending(pending);
      },
      asio::use_awaitable, std::move(core), std::move(op));
}

// An operation that is already done.
template <typename T>
asio::awaitable<T> ready(T value) {
  co_return value;
}

}  // namespace zor::quic::detail
