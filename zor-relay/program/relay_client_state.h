// What the relay keeps per client besides its link: the frames waiting to be written (bounded,
// so a client that reads slowly loses datagrams as on a congested UDP path and never holds up
// the others) and its rate budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace zor::relay {

class OutQueue {
 public:
  explicit OutQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // False (and nothing queued) when the frame would pass the bound.
  bool push(std::vector<std::uint8_t> frame);
  bool empty() const { return frames_.empty(); }
  // Moves whole frames into `out` while it stays within `max` bytes (at least one frame).
  void take(std::vector<std::uint8_t>& out, std::size_t max);
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
  std::deque<std::vector<std::uint8_t>> frames_;
};

// A token bucket in bytes: `rate` per second, holding at most `burst`.
class RateBudget {
 public:
  using Clock = std::chrono::steady_clock;
  RateBudget(std::uint64_t rate, std::uint64_t burst, Clock::time_point now)
      : rate_(rate), burst_(burst), tokens_(static_cast<double>(burst)), last_(now) {}

  // Takes `bytes` from the budget when it holds them.
  bool take(std::size_t bytes, Clock::time_point now);

 private:
  std::uint64_t rate_;
  std::uint64_t burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace zor::relay
