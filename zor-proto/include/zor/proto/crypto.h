// Hashes, MACs and key derivation by standard, over libsodium (and GnuTLS for SHA-1).
//
//   auto key = zor::proto::hkdf_sha256({}, seed, info);   // 32 bytes
//
// Pure functions, safe from any thread. Inputs are byte spans; outputs are fixed arrays where the
// size is fixed by the primitive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zor::proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Views a text's bytes without copying.
ByteView as_bytes(std::string_view text);

Sha256Digest sha256(ByteView data);

// Incremental HMAC-SHA-256 for inputs assembled from several parts.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  HmacSha256& update(ByteView data);
  Sha256Digest finish();

 private:
  alignas(16) std::uint8_t state_[512];
};

Sha256Digest hmac_sha256(ByteView key, ByteView data);

// RFC 2104 HMAC-SHA-1 (for RFC 4226 one-time codes).
std::array<std::uint8_t, 20> hmac_sha1(ByteView key, ByteView data);

// RFC 5869. An empty salt means a zero-filled salt of hash length. `length` at most 255 * 32;
// a larger length is a broken invariant and aborts.
Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm);
Bytes hkdf_sha256_expand(const Sha256Digest& prk, ByteView info, std::size_t length);
Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// Constant-time equality; spans of different length are unequal (the length is not secret).
bool ct_equal(ByteView a, ByteView b);

// Bytes from the operating system's random source.
void random_bytes(std::span<std::uint8_t> out);

// Overwrites a secret in a way the compiler does not elide.
void secure_wipe(std::span<std::uint8_t> bytes);

}  // namespace zor::proto
