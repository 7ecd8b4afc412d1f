// One UDP datagram in answer to an SNTP request. A reply too short for the transmit time gives
// no time; one that gives a time lies within the two NTP eras the era rule covers. A reply
// matches only the request whose transmit timestamp it echoes, and only in server mode with a
// non-zero stratum. (A matching reply may still give no time: one before 1970.)
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "pairing/ntp_internal.h"
#include "zor/net/pairing/ntp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zor::net::pairing;
  using zor::fuzz::require;
  const zor::fuzz::Input reply(data, size);
  constexpr std::size_t kOriginateAt = 24;
  constexpr std::uint64_t kTwoEras = std::uint64_t{1} << 33;

  const auto secs = parse_sntp_reply(reply);
  if (size < 44) require(!secs.has_value());
  if (secs) require(*secs < kTwoEras - NTP_TO_UNIX_SECS);

  if (size < kOriginateAt + 8) return 0;
  std::array<std::uint8_t, 8> echoed;
  std::copy_n(reply.begin() + kOriginateAt, 8, echoed.begin());
  std::array<std::uint8_t, 8> other = echoed;
  other[7] ^= 1;
  require(!sntp_reply_matches(reply, other));
  if (sntp_reply_matches(reply, echoed)) {
    require(size >= 44 && (reply[0] & 7) == 4 && reply[1] != 0);
  }
  return 0;
}
