/*
 * Lets the balance fall below zero and turns the shortfall into a wait, refilling before either
 * step.
 */
#include "rate_budget.h"

#include <algorithm>

namespace zor::relay {

void RateBudget::refill(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * static_cast<double>(rate_));
}

void RateBudget::take(std::size_t bytes, Clock::time_point now) {
  refill(now);
  tokens_ -= static_cast<double>(bytes);
}

RateBudget::Clock::duration RateBudget::debt(Clock::time_point now) {
  refill(now);
  if (tokens_ >= 0) return Clock::duration::zero();
  // Rounds up so the wait covers the debt: -500 tokens at 1000 a second gives 0.5 s.
  return std::chrono::ceil<Clock::duration>(
      std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_)));
}

}  // namespace zor::relay
