// Hashes for tables keyed by what peers choose (their keys, their addresses): SipHash-2-4 under
// a key drawn at random once per process, so that nobody outside can make entries collide and
// turn a table's lookups into a walk through one bucket.
//
//   std::unordered_map<Key, Entry, KeyedHash> table;
//   std::uint64_t score = keyed_hash(bytes);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zor::base {

std::uint64_t keyed_hash(std::span<const std::uint8_t> bytes);

// For keys of any fixed size: peers' keys, connection IDs, tokens.
struct KeyedHash {
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& bytes) const {
    return keyed_hash(bytes);
  }
};

}  // namespace zor::base
