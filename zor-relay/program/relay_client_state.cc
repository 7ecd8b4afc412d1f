/*
 * Queues whole frames under a byte bound, and meters bytes with a bucket that refuses what it
 * cannot cover, leaving its tokens unspent.
 */
#include "relay_client_state.h"

#include <algorithm>

namespace zor::relay {

bool OutQueue::push(std::vector<std::uint8_t> frame) {
  if (bytes_ + frame.size() > max_bytes_) {
    ++dropped_;
    return false;
  }
  bytes_ += frame.size();
  frames_.push_back(std::move(frame));
  return true;
}

void OutQueue::take(std::vector<std::uint8_t>& out, std::size_t max) {
  // An empty `out` takes the first frame whatever its size, so a frame larger than `max` cannot
  // stall the queue.
  while (!frames_.empty() && (out.empty() || out.size() + frames_.front().size() <= max)) {
    auto& frame = frames_.front();
    out.insert(out.end(), frame.begin(), frame.end());
    bytes_ -= frame.size();
    frames_.pop_front();
  }
}

bool RateBudget::take(std::size_t bytes, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * static_cast<double>(rate_));
  if (tokens_ < static_cast<double>(bytes)) return false;
  tokens_ -= static_cast<double>(bytes);
  return true;
}

}  // namespace zor::relay
