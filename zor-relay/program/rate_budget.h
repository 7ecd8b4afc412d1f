// A client's rate budget: a token bucket in bytes, `rate` a second, holding at most `burst`. A
// frame already read is always served and may put the budget in debt; the debt is paid by not
// reading from that client until it has refilled, so TCP holds the client back instead of the
// relay reading what it would then drop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zor::relay {

class RateBudget {
 public:
  using Clock = std::chrono::steady_clock;
  RateBudget(std::uint64_t rate, std::uint64_t burst, Clock::time_point now)
      : rate_(rate), burst_(burst), tokens_(static_cast<double>(burst)), last_(now) {}

  void take(std::size_t bytes, Clock::time_point now);
  // How long until the budget is out of debt; zero when it is not in debt.
  Clock::duration debt(Clock::time_point now);

 private:
  void refill(Clock::time_point now);

  std::uint64_t rate_;
  std::uint64_t burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace zor::relay
