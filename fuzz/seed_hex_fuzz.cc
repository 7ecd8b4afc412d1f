// A subnet seed as written in "subnet.json". A text that parses is 40 characters long, and the
// seed it gives reads back the same from its lowercase and uppercase hex.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "zor/store/subnet_store.h"

namespace {

std::string hex_of(const zor::store::SubnetSeed& seed, const char* digits) {
  std::string text;
  for (std::uint8_t byte : seed) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zor::fuzz::require;
  using zor::store::parse_seed_hex;

  const auto seed = parse_seed_hex(zor::fuzz::as_text({data, size}));
  if (!seed) return 0;
  require(size == 40);
  require(parse_seed_hex(hex_of(*seed, "0123456789abcdef")) == seed);
  require(parse_seed_hex(hex_of(*seed, "0123456789ABCDEF")) == seed);
  return 0;
}
