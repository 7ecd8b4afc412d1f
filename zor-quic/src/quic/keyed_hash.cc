/*
 * Hashes bytes with libsodium's crypto_shorthash under a per-process random key, so results differ
 * between runs and must not be stored or sent.
 */
#include "quic/keyed_hash.h"

#include <sodium.h>

#include <cstring>

namespace zor::quic::detail {

std::size_t keyed_hash(std::span<const std::uint8_t> bytes) {
  // Initialised once, even when first calls race.
  static const auto key = [] {
    std::array<std::uint8_t, crypto_shorthash_KEYBYTES> out;
    randombytes_buf(out.data(), out.size());
    return out;
  }();
  std::array<std::uint8_t, crypto_shorthash_BYTES> hash;
  crypto_shorthash(hash.data(), bytes.data(), bytes.size(), key.data());
  std::uint64_t out;
  std::memcpy(&out, hash.data(), sizeof out);
  return static_cast<std::size_t>(out);
}

}  // namespace zor::quic::detail
