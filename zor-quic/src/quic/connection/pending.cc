/*
 * Links waiting operations and the sets they wait on in both directions: a set shares ownership of
 * its waiters, while an operation keeps plain pointers back to its sets. A wake takes each waiter
 * out of all its sets before scheduling its poll, so a poll that still finds nothing has to
 * register anew.
 */
#include "quic/connection/pending.h"

#include <algorithm>
#include <cstdio>

#include "quic/endpoint/endpoint_core.h"

namespace zor::quic::detail {

Pending::~Pending() = default;

void Pending::wait_on(WaitSet& set) {
  set.waiters_.push_back(shared_from_this());
  sets_.push_back(&set);
}

void Pending::unregister_all() {
  for (WaitSet* set : sets_) {
    auto& w = set->waiters_;
    w.erase(std::remove_if(w.begin(), w.end(), [this](const auto& p) { return p.get() == this; }),
            w.end());
  }
  sets_.clear();
}

void Pending::retire() {
  unregister_all();
  core_->forget_pending(this);
}

void Pending::request_cancel() {
  core_->post_flushed([self = shared_from_this()] { self->cancel(); });
}

void Pending::schedule_poll() { core_->defer_poll(shared_from_this()); }

WaitSet::~WaitSet() {
  // Only reached with waiters when an object is torn down at shutdown; they must not keep a
  // pointer to this set.
  auto waiters = std::move(waiters_);
  for (auto& p : waiters) p->unregister_all();
}

void WaitSet::wake_all() {
  // Moved out first, because `unregister_all` erases from this set's own list, which would
  // invalidate the loop.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& p : waiters) {
    p->unregister_all();
    p->schedule_poll();
  }
}

void start_pending(const std::shared_ptr<Pending>& op) {
  EndpointCore& core = op->core();
  // An operation the core does not adopt is not polled.
  if (!core.adopt_pending(op)) return;
  core.dispatch_flushed([op] { op->poll(); });
}

void pending_waits_on_nothing() {
  std::fputs("zor-quic: a pending operation waits on nothing\n", stderr);
  std::abort();
}

asio::any_io_executor fallback_executor(EndpointCore& core) { return core.executor(); }

}  // namespace zor::quic::detail
