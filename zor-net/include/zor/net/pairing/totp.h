// The pairing password: a 6-digit HOTP code (RFC 4226) of the subnet seed at a 30-second step
// counted from the Unix epoch, which makes it the TOTP code of RFC 6238.
//
//   std::uint64_t step = totp_step(ceremony_now());
//   std::uint32_t code = hotp(seed, step, 6);  // shown as 6 digits with leading zeros
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zor::net::pairing {

inline constexpr std::uint64_t TOTP_STEP_SECS = 30;
inline constexpr std::size_t TOTP_SEED_LEN = 20;

std::uint64_t totp_step(std::uint64_t unix_secs);

// Whether the two steps differ by at most one (either way), without overflow at the extremes.
bool step_in_window(std::uint64_t a, std::uint64_t b);

// RFC 4226 with HMAC-SHA-1 keyed with the seed, reduced modulo 10^digits. `digits` must be at most
// 9; more is a broken invariant and stops the program.
std::uint32_t hotp(std::span<const std::uint8_t, TOTP_SEED_LEN> seed, std::uint64_t counter,
                   std::uint32_t digits);

}  // namespace zor::net::pairing
