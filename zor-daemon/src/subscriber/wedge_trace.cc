/*
 * Keeps a process-wide trace switch and live-send counter in atomics that any thread may use.
 */
#include "subscriber/wedge_trace.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace zor::daemon::internal {
namespace {

std::once_flag g_trace_once;
std::atomic<bool> g_trace_on{false};
std::atomic<std::uint64_t> g_live_sends{0};

void evaluate_once() {
  std::call_once(g_trace_once, [] {
    g_trace_on.store(std::getenv("ZOR_WEDGE_TRACE") != nullptr, std::memory_order_relaxed);
  });
}

}  // namespace

bool wedge_trace_enabled() {
  evaluate_once();
  return g_trace_on.load(std::memory_order_relaxed);
}

std::uint64_t count_live_send() { return g_live_sends.fetch_add(1, std::memory_order_relaxed) + 1; }

void set_wedge_trace_for_testing(bool on) {
  // Spends the once flag before storing; otherwise the next wedge_trace_enabled would replace this
  // value with the environment's.
  evaluate_once();
  g_trace_on.store(on, std::memory_order_relaxed);
}

void reset_live_send_count_for_testing() { g_live_sends.store(0, std::memory_order_relaxed); }

}  // namespace zor::daemon::internal
