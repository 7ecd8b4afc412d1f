// The roster message of a seed-proof stream, from a peer. Addresses are re-read from compact
// JSON, so the encoding of a decoded snapshot need not be the received bytes; the snapshot
// itself must survive being written and read again, and a second writing must not change it.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "roster_equal.h"
#include "seedproof/seedproof_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zor::daemon;
  using zor::fuzz::require;

  const auto snapshot = decode_roster_exchange(zor::fuzz::Input(data, size));
  if (!snapshot) return 0;
  const Bytes encoded = encode_roster_exchange(snapshot->members, snapshot->tombstones);
  const auto again = decode_roster_exchange(encoded);
  require(again.has_value());
  require(zor::fuzz::same_roster(snapshot->members, snapshot->tombstones, again->members,
                                 again->tombstones));
  require(encode_roster_exchange(again->members, again->tombstones) == encoded);
  return 0;
}
