/*
 * Encodes bytes as padded base64 in a single pass, taking whole 3-byte groups through a table of
 * character pairs built at compile time and the last one or two bytes separately.
 */
#include "zor/daemon/base64.h"

#include <array>
#include <cstring>

namespace zor::daemon {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits, so a 3-byte group costs two lookups.
constexpr std::array<char, 2 * 4096> make_pair_table() {
  std::array<char, 2 * 4096> table{};
  for (std::size_t i = 0; i < 4096; ++i) {
    // The upper six bits pick the first character, the lower six the second: 0x4d6 gives 19 and
    // 22, "TW".
    table[2 * i] = kAlphabet[i >> 6];
    table[2 * i + 1] = kAlphabet[i & 63];
  }
  return table;
}

constexpr std::array<char, 2 * 4096> kPairs = make_pair_table();

}  // namespace

std::string b64_encode(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::string text;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters, and empty input gives 0.
  const std::size_t out_size = (n + 2) / 3 * 4;
  // libstdc++ 12 passes the capacity, not the asked size, as the second argument.
  text.resize_and_overwrite(out_size, [&](char* out, std::size_t) {
    const std::uint8_t* in = bytes.data();
    std::size_t i = 0;
    // Written as a sum because n - 3 would wrap for inputs under 3 bytes.
    for (; i + 3 <= n; i += 3, out += 4) {
      const std::uint32_t group =
          (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
      std::memcpy(out, &kPairs[2 * (group >> 12)], 2);
      std::memcpy(out + 2, &kPairs[2 * (group & 0xfff)], 2);
    }
    // The missing bytes count as zero bits: 0x4d alone becomes "TQ==".
    if (n - i == 1) {
      const std::uint32_t group = std::uint32_t{in[i]} << 16;
      out[0] = kAlphabet[group >> 18];
      out[1] = kAlphabet[(group >> 12) & 63];
      out[2] = '=';
      out[3] = '=';
    } else if (n - i == 2) {
      const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
      out[0] = kAlphabet[group >> 18];
      out[1] = kAlphabet[(group >> 12) & 63];
      out[2] = kAlphabet[(group >> 6) & 63];
      out[3] = '=';
    }
    return out_size;
  });
  return text;
}

}  // namespace zor::daemon
