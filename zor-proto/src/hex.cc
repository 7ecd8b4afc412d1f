/*
 * Encodes bytes as lowercase hex, high half first, so 0x1f gives "1f" and empty input gives an
 * empty string.
 */
#include "zor/proto/hex.h"

namespace zor::proto {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(kAlphabet[byte / 16]);
    text.push_back(kAlphabet[byte % 16]);
  }
  return text;
}

}  // namespace zor::proto
