/*
 * Encodes bytes as padded Base64 through a table, built at compile time, that maps 12 bits to two
 * characters. Whole 3-byte groups go through the table; a remainder of one or two bytes uses the
 * alphabet directly and is padded with '='. The string version sizes its buffer first and lets the
 * raw version fill it.
 */
#include "zor/daemon/subscriber/base64.h"

#include <array>
#include <cstring>

namespace zor::daemon {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits, so a 3-byte group costs two lookups.
constexpr std::array<char, 2 * 4096> make_pair_table() {
  std::array<char, 2 * 4096> table{};
  for (std::size_t i = 0; i < 4096; ++i) {
    // The high six bits choose the first character, the low six the second: 0x4D6 splits into 19
    // and 22, giving "TW".
    table[2 * i] = kAlphabet[i >> 6];
    table[2 * i + 1] = kAlphabet[i & 63];
  }
  return table;
}

constexpr std::array<char, 2 * 4096> kPairs = make_pair_table();

}  // namespace

// The caller provides four characters of room for every started 3-byte group; no terminator is
// written, and empty input writes nothing.
void b64_encode_into(std::span<const std::uint8_t> bytes, char* out) {
  const std::size_t n = bytes.size();
  const std::uint8_t* in = bytes.data();
  std::size_t i = 0;
  // Two 3-byte groups per step keep two independent lookup chains in flight.
  for (; i + 6 <= n; i += 6, out += 8) {
    const std::uint32_t a =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    const std::uint32_t b =
        (std::uint32_t{in[i + 3]} << 16) | (std::uint32_t{in[i + 4]} << 8) | in[i + 5];
    std::memcpy(out, &kPairs[2 * (a >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (a & 0xfff)], 2);
    std::memcpy(out + 4, &kPairs[2 * (b >> 12)], 2);
    std::memcpy(out + 6, &kPairs[2 * (b & 0xfff)], 2);
  }
  // Runs at most once, since fewer than six bytes are left here. "Man" is 0x4D616E: 0x4D6 gives
  // "TW" and 0x16E gives "Fu".
  for (; i + 3 <= n; i += 3, out += 4) {
    const std::uint32_t group =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, &kPairs[2 * (group >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (group & 0xfff)], 2);
  }
  // The missing low bits are zero: the single byte 0x4D gives 19 and 16, so "TQ==".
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
}

std::string b64_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  const std::size_t out_size = b64_encoded_size(bytes.size());
  // libstdc++ 12 passes the capacity, not the asked size, as the second argument.
  text.resize_and_overwrite(out_size, [&](char* out, std::size_t) {
    // The new characters start out indeterminate, so the encoder has to fill all out_size of them.
    b64_encode_into(bytes, out);
    return out_size;
  });
  return text;
}

}  // namespace zor::daemon
