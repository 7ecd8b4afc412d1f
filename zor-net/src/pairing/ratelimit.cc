/*
 * Keeps one entry per subnet, with its running ceremony, its failure count and the time until
 * which it is locked. check() admits a ceremony and marks the entry active; record_success() or
 * record_failure() should follow to release it, or else the first check() after the hold time
 * counts a failure. The time comes from the caller, so all calls need the same clock in seconds.
 */
#include "zor/net/pairing/ratelimit.h"

#include <algorithm>
#include <limits>

namespace zor::net::pairing {

std::uint64_t pair_backoff_secs(std::uint32_t failures) {
  if (failures == 0) return 0;
  if (failures >= 64) return kMaxBackoffSecs;
  // Doubles from one second: 1, 2 and 3 failures give 1, 2 and 4, up to the cap. The guards above
  // keep the shift between 0 and 62.
  return std::min(std::uint64_t{1} << (failures - 1), kMaxBackoffSecs);
}

void PairRateEntry::fail(std::uint64_t now) {
  if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
  const std::uint64_t backoff = pair_backoff_secs(failures);
  // The sum stops at the maximum, as a deadline that wrapped round would unlock at once.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - now;
  locked_until = backoff > room ? std::numeric_limits<std::uint64_t>::max() : now + backoff;
}

std::expected<void, RateLimitError> PairRateLimiter::check(std::string_view subnet,
                                                           std::uint64_t now) {
  auto it = entries_.find(subnet);
  if (it == entries_.end()) it = entries_.emplace(std::string(subnet), PairRateEntry{}).first;
  PairRateEntry& entry = it->second;

  if (entry.active) {
    // A clock that went back makes the running ceremony look just started, never abandoned.
    const std::uint64_t elapsed = now > *entry.active ? now - *entry.active : 0;
    if (elapsed < kCeremonyHoldSecs) return std::unexpected(RateLimitError::Busy{});
    // Nobody reported on that ceremony: count it against the subnet like a wrong code.
    entry.active.reset();
    entry.fail(now);
  }
  // Also catches the caller that has just found an abandoned ceremony, through the lock set by
  // fail() above.
  if (now < entry.locked_until) {
    return std::unexpected(RateLimitError::Limited{entry.locked_until - now});
  }
  entry.active = now;
  return {};
}

void PairRateLimiter::record_success(std::string_view subnet) {
  // Clears the failure count and the lock along with the active mark.
  if (auto it = entries_.find(subnet); it != entries_.end()) it->second = PairRateEntry{};
}

void PairRateLimiter::record_failure(std::string_view subnet, std::uint64_t now) {
  if (auto it = entries_.find(subnet); it != entries_.end()) {
    it->second.active.reset();
    it->second.fail(now);
  }
}

const PairRateEntry* PairRateLimiter::entry(std::string_view subnet) const {
  auto it = entries_.find(subnet);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace zor::net::pairing
