// Big-endian integers, as every binary format of zor-core writes them (frame lengths, counts,
// epochs, steps): appended to a byte buffer, laid out in a fixed array, or read from a span
// whose length the caller has already checked.
//
//   std::vector<std::uint8_t> out;
//   append_be32(out, 7);                     // 00 00 00 07
//   std::uint32_t n = read_be32(out);        // 7
//
// Declared in namespace zor, so that every library's code finds them unqualified.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zor {

inline std::array<std::uint8_t, 4> be32_bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

inline std::array<std::uint8_t, 8> be64_bytes(std::uint64_t value) {
  std::array<std::uint8_t, 8> out;
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return out;
}

inline void append_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  const auto bytes = be32_bytes(value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void append_be64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  const auto bytes = be64_bytes(value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline std::uint32_t read_be32(std::span<const std::uint8_t> in) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | in[i];
  return value;
}

inline std::uint64_t read_be64(std::span<const std::uint8_t> in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}

}  // namespace zor
