// Per-subnet guard on pairing ceremonies: one ceremony at a time per subnet, and an exponential
// back-off after failures so that a 6-digit code cannot be guessed quickly.
//
//   PairRateLimiter limiter;
//   if (auto allowed = limiter.check(subnet, now); !allowed) return allowed.error();
//   ... run the ceremony ...
//   ok ? limiter.record_success(subnet) : limiter.record_failure(subnet, now);
//
// Times are whole seconds of the ceremony clock, passed in by the caller. The limiter has no lock:
// its owner keeps it inside the pairing slot, so a check, the ceremony and its record call never
// interleave with another ceremony's.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zor/net/pairing/rate_limit_error.h"

namespace zor::net::pairing {

// How long a running ceremony holds its subnet before a new check takes it as abandoned.
inline constexpr std::uint64_t kCeremonyHoldSecs = 60;
inline constexpr std::uint64_t kMaxBackoffSecs = 3600;

// 0 for no failure, then 1, 2, 4, ... seconds, capped at one hour (from the 13th failure on).
std::uint64_t pair_backoff_secs(std::uint32_t failures);

struct PairRateEntry {
  // The second at which the running ceremony was allowed; none when no ceremony runs.
  std::optional<std::uint64_t> active;
  // The first second at which a new ceremony is allowed; 0 when not locked.
  std::uint64_t locked_until = 0;
  // Consecutive failed ceremonies, saturating rather than wrapping.
  std::uint32_t failures = 0;

  // Counts one failure and locks the subnet for the back-off it earns, both saturating.
  void fail(std::uint64_t now);

  friend bool operator==(const PairRateEntry&, const PairRateEntry&) = default;
};

class PairRateLimiter {
 public:
  PairRateLimiter() = default;

  // Allowed marks a ceremony for `subnet` as running from `now`. Creates the subnet's entry on
  // first use; callers only check subnets the node holds, which bounds the map.
  std::expected<void, RateLimitError> check(std::string_view subnet, std::uint64_t now);
  // Resets the subnet's entry; a subnet never checked stays without one.
  void record_success(std::string_view subnet);
  // `now` is the second the ceremony was checked at. A subnet never checked stays without an
  // entry.
  void record_failure(std::string_view subnet, std::uint64_t now);

  // The subnet's entry, or null when it was never checked.
  const PairRateEntry* entry(std::string_view subnet) const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };

  std::unordered_map<std::string, PairRateEntry, NameHash, std::equal_to<>> entries_;
};

}  // namespace zor::net::pairing
