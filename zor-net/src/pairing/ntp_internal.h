// The pieces of the ceremony clock below its public functions, apart so that tests can drive
// them with their own servers, time-outs and clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zor::net::pairing {

// The servers that ZOR_NTP_SERVER names; `value` is the variable's text, or null when unset.
std::vector<std::string> ntp_server_list(const char* value);

// query_ntp_offset over the given servers, each asked with `timeout`; ignores the switch.
std::optional<std::int64_t> query_ntp_offset_over(std::span<const std::string> servers,
                                                  std::chrono::milliseconds timeout);

// Whether `reply` answers the request that carried `request_transmit` in its transmit field.
bool sntp_reply_matches(std::span<const std::uint8_t> reply,
                        std::span<const std::uint8_t, 8> request_transmit);

// `secs` plus `offset`, clamped to the unsigned 64-bit range.
std::uint64_t add_offset_saturating(std::uint64_t secs, std::int64_t offset);

// The cached SNTP offset. The process has one, behind ceremony_clock_offset.
class NtpOffsetCache {
 public:
  using Query = std::function<std::optional<std::int64_t>()>;

  // The cached offset, refreshed through `query` when never queried or queried
  // NTP_REQUERY_SECS or more before `now`. The mutex is held across the query, so concurrent
  // readers wait for it and then share its result.
  std::int64_t offset(std::chrono::steady_clock::time_point now, const Query& query);

  // Back to never queried, offset 0; for tests of the process-wide clock.
  void reset();

 private:
  std::mutex mutex_;
  std::int64_t offset_secs_ = 0;
  std::optional<std::chrono::steady_clock::time_point> queried_at_;
};

NtpOffsetCache& process_ntp_offset_cache();

}  // namespace zor::net::pairing
