// The seed-push message of a seed-proof stream, from a peer. Every field is copied as it came,
// so an accepted payload is exactly the encoding of what it decodes to.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "seedproof/seedproof_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zor::daemon;
  using zor::fuzz::require;
  const zor::fuzz::Input input(data, size);

  const auto entries = decode_seed_push(input);
  if (!entries) return 0;
  const Bytes encoded = encode_seed_push(*entries);
  require(std::ranges::equal(encoded, input));
  const auto again = decode_seed_push(encoded);
  require(again.has_value() && *again == *entries);
  return 0;
}
