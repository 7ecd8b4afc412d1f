/*
 * Turns Unix time into numbered steps and computes the HMAC-SHA-1 code for a counter.
 */
#include "zor/net/pairing/totp.h"

#include <cstdio>
#include <cstdlib>

#include "zor/proto/big_endian.h"
#include "zor/proto/crypto.h"

namespace zor::net::pairing {

std::uint64_t totp_step(std::uint64_t unix_secs) { return unix_secs / TOTP_STEP_SECS; }

// Subtracts the smaller from the larger, as an unsigned 7 - 8 would wrap to a huge number.
bool step_in_window(std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= 1; }

std::uint32_t hotp(std::span<const std::uint8_t, TOTP_SEED_LEN> seed, std::uint64_t counter,
                   std::uint32_t digits) {
  // The modulus 10^9 still fits in 32 bits; 10^10 would not.
  if (digits > 9) {
    std::fputs("hotp digits above 9\n", stderr);
    std::abort();
  }
  const auto digest = zor::proto::hmac_sha1(seed, be64_bytes(counter));
  // The offset is 0 to 15, so the four bytes read end at digest[18] at the latest, within the 20
  // of SHA-1.
  const std::size_t offset = digest[19] & 0x0f;
  const std::uint32_t truncated =
      read_be32(std::span<const std::uint8_t, 4>(digest.data() + offset, 4)) & 0x7fffffff;
  std::uint32_t modulus = 1;
  for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;
  return truncated % modulus;
}

}  // namespace zor::net::pairing
