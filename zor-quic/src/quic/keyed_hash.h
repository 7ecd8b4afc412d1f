// Hashes for tables whose keys others choose (peers' keys, source addresses): SipHash under a key
// drawn at random once per process, so nobody can pick keys that all fall into one bucket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zor::quic::detail {

std::size_t keyed_hash(std::span<const std::uint8_t> bytes);

struct KeyedHash {
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& bytes) const {
    return keyed_hash(bytes);
  }
};

}  // namespace zor::quic::detail
