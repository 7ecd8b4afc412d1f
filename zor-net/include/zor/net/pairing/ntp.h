// The ceremony clock: the system clock in whole Unix seconds, corrected by an offset that one
// SNTP query measured. Both pairing sides derive the code from it, so a node whose system clock
// is skewed can still pair; the system clock itself is never changed.
//
//   set_ntp_enabled(false);            // a loopback-only host: never query
//   std::uint64_t now = ceremony_now();
//
// The switch and the offset cache are process-wide. At most one SNTP query runs per
// NTP_REQUERY_SECS in the whole process; a failed or disabled query is cached as offset 0 for
// that long too. The query blocks the calling thread (resolution, then up to SNTP_TIMEOUT for
// the send and for the reply, per server); callers on an asynchronous worker accept that stall.
//
// Servers come from ZOR_NTP_SERVER: exactly "off" means none; unset or not valid UTF-8 means two
// public servers on port 123, in a fixed order; anything else is one "host:port". Hosts resolve
// to IPv4 addresses only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zor::net::pairing {

inline constexpr std::size_t SNTP_PACKET_LEN = 48;
inline constexpr std::chrono::milliseconds SNTP_TIMEOUT{1500};
inline constexpr std::uint64_t NTP_REQUERY_SECS = 900;
inline constexpr std::uint64_t NTP_TO_UNIX_SECS = 2208988800;

// Stores the process-wide switch (initially on). Takes effect at the next due query; a cached
// offset stays in use until it turns stale.
void set_ntp_enabled(bool enabled);
bool ntp_enabled();

// unix_now_secs plus the cached offset, saturating at 0 and at the largest value. May block
// while a due query runs.
std::uint64_t ceremony_now();

// The cached offset in seconds, refreshed first when it is older than NTP_REQUERY_SECS. After a
// refresh that gave a non-zero offset, prints one "NTP_TOTP_OFFSET" line to standard error.
std::int64_t ceremony_clock_offset();

// One measurement: the first server that answers gives its transmit time minus the system clock
// read after the reply. None when the switch is off, the list is empty or every server fails.
std::optional<std::int64_t> query_ntp_offset();

// One exchange with one "host:port" server; its transmit time in Unix seconds. The reply counts
// only when it comes from the address asked, echoes the request's random transmit timestamp as
// its originate timestamp, is in server mode, has a non-zero stratum and a non-zero transmit
// time. Every failure is none, with no message.
std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout);

// The transmit time of a reply (bytes 40 to 43) in Unix seconds; none for fewer than 44 bytes or
// a time before 1970. Seconds whose top bit is clear belong to the next NTP era (from 2036 on).
std::optional<std::uint64_t> parse_sntp_reply(std::span<const std::uint8_t> reply);

// The system clock in whole seconds since 1970-01-01 UTC; 0 when it reads earlier.
std::uint64_t unix_now_secs();

}  // namespace zor::net::pairing
