/*
 * Counts departures, waits out a timer, then trims the heap on a worker thread that shares only
 * trimming_ with the relay's thread.
 */
#include "memory_return.h"

#include <malloc.h>

namespace zor::relay {

MemoryReturn::~MemoryReturn() {
  if (trim_.joinable()) trim_.join();
}

void MemoryReturn::client_left() {
  if (++left_ < kReturnAfter || armed_) return;
  armed_ = true;
  timer_.expires_after(kQuiet);
  timer_.async_wait([this](const std::error_code& ec) {
    armed_ = false;
    if (!ec) give_back();
  });
}

void MemoryReturn::give_back() {
  // Still busy with the last one: the next departure tries again.
  if (trimming_.load(std::memory_order_acquire)) return;
  // Assigning over a joinable std::thread would terminate the process; the trim has already
  // finished, so this join is short.
  if (trim_.joinable()) trim_.join();
  left_ = 0;
  trimming_.store(true, std::memory_order_release);
  trim_ = std::thread([this] {
    ::malloc_trim(0);
    trimming_.store(false, std::memory_order_release);
  });
}

}  // namespace zor::relay
