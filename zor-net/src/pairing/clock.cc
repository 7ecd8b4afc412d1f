/*
 * Gives the pairing ceremony its time in Unix seconds: the system clock plus an offset learned
 * over NTP. ceremony_now reads the system clock, then takes the offset from one process-wide
 * cache, which runs the query on the calling thread when its entry is missing or too old. A failed
 * query counts as offset 0, so the ceremony then runs on plain system time.
 */
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "ntp_internal.h"
#include "zor/net/pairing/ntp.h"

namespace zor::net::pairing {
namespace {

std::atomic<bool> g_ntp_enabled{true};

// One buffer, one write(2): concurrent status lines never interleave. Errors are dropped.
void print_offset_line(std::int64_t offset) {
  char line[128];
  // The fixed text is 89 characters and the offset at most 20, so the line fits and len never
  // passes the buffer's end.
  const int len = std::snprintf(line, sizeof(line),
                                "NTP_TOTP_OFFSET: ceremony clock corrected by %" PRId64
                                "s (system clock skewed; OS clock untouched)\n",
                                offset);
  if (len > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(len));
}

}  // namespace

// Switching NTP off leaves a cached offset in use until it expires or the cache is reset.
void set_ntp_enabled(bool enabled) { g_ntp_enabled.store(enabled, std::memory_order_relaxed); }

bool ntp_enabled() { return g_ntp_enabled.load(std::memory_order_relaxed); }

std::uint64_t unix_now_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Clamps instead of wrapping: 10 with offset -15 gives 0.
std::uint64_t add_offset_saturating(std::uint64_t secs, std::int64_t offset) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (offset >= 0) {
    const auto ahead = static_cast<std::uint64_t>(offset);
    return secs > kMax - ahead ? kMax : secs + ahead;
  }
  // Negating in unsigned arithmetic keeps the most negative offset representable.
  const std::uint64_t behind = std::uint64_t{0} - static_cast<std::uint64_t>(offset);
  return secs < behind ? 0 : secs - behind;
}

std::int64_t NtpOffsetCache::offset(std::chrono::steady_clock::time_point now, const Query& query) {
  // Held through the query too, so concurrent callers wait for one result instead of each asking
  // the network.
  std::lock_guard lock(mutex_);
  const bool fresh = queried_at_ && now - *queried_at_ < std::chrono::seconds(NTP_REQUERY_SECS);
  if (!fresh) {
    // Stamped before the query, so the interval counts from its start and a failure is cached
    // just as long as a success.
    queried_at_ = now;
    offset_secs_ = query().value_or(0);
    if (offset_secs_ != 0) print_offset_line(offset_secs_);
  }
  return offset_secs_;
}

void NtpOffsetCache::reset() {
  std::lock_guard lock(mutex_);
  offset_secs_ = 0;
  queried_at_.reset();
}

NtpOffsetCache& process_ntp_offset_cache() {
  static NtpOffsetCache cache;
  return cache;
}

std::int64_t ceremony_clock_offset() {
  return process_ntp_offset_cache().offset(std::chrono::steady_clock::now(), query_ntp_offset);
}

std::uint64_t ceremony_now() {
  const std::uint64_t system_secs = unix_now_secs();
  return add_offset_saturating(system_secs, ceremony_clock_offset());
}

}  // namespace zor::net::pairing
