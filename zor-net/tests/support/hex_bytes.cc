/*
 * Decodes hex text into bytes from left to right, and ends the test program on malformed input.
 */
#include "support/hex_bytes.h"

#include <cstdlib>

namespace zor::net::testing {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  std::abort();
}

}  // namespace

proto::Bytes hex_bytes(std::string_view hex) {
  if (hex.size() % 2 != 0) std::abort();
  proto::Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

}  // namespace zor::net::testing
