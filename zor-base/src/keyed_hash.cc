/*
 * Hashes bytes with libsodium's crypto_shorthash under the key that process_key hands out.
 */
#include "zor/base/keyed_hash.h"

#include <sodium.h>

#include <array>
#include <cstring>

namespace zor::base {

namespace {

using HashKey = std::array<std::uint8_t, crypto_shorthash_KEYBYTES>;

const HashKey& process_key() {
  // Initialised once even if threads race to the first call, so equal bytes hash equally for the
  // whole process.
  static const HashKey key = [] {
    HashKey out;
    randombytes_buf(out.data(), out.size());
    return out;
  }();
  return key;
}

}  // namespace

std::uint64_t keyed_hash(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), bytes.data(), bytes.size(), process_key().data());
  std::uint64_t value;
  std::memcpy(&value, out.data(), sizeof value);
  return value;
}

}  // namespace zor::base
