/*
 * Puts hashing, MACs, key derivation, comparison, randomness and wiping behind byte spans, with
 * libsodium and GnuTLS doing the primitives. HmacSha256 carries the HKDF pair: extract turns input
 * key material into a fixed-size key, and expand runs a fresh MAC under that key for each output
 * block. An overlong HKDF request or a GnuTLS failure ends the process instead of returning an
 * error.
 */
#include "zor/proto/crypto.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "zor/proto/sodium.h"

namespace zor::proto {
namespace {

constexpr std::size_t kHashLength = crypto_auth_hmacsha256_BYTES;
constexpr std::size_t kHkdfMaxLength = 255 * kHashLength;

[[noreturn]] void die(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// libsodium's pointer parameters are declared non-null even for empty inputs.
const unsigned char* nonnull(ByteView data) {
  // Gives empty spans a real address; the size passed beside it stays zero.
  static const unsigned char kEmpty = 0;
  return data.empty() ? &kEmpty : data.data();
}

}  // namespace

ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Sha256Digest sha256(ByteView data) {
  ensure_sodium();
  Sha256Digest out;
  crypto_hash_sha256(out.data(), nonnull(data), data.size());
  return out;
}

// The header keeps libsodium out of its includes, so the state lives in raw storage sized for it.
static_assert(sizeof(crypto_auth_hmacsha256_state) <= 512);
static_assert(alignof(crypto_auth_hmacsha256_state) <= 16);

HmacSha256::HmacSha256(ByteView key) {
  ensure_sodium();
  // Starts the state's lifetime inside the raw bytes; update() and finish() reach the same object
  // through std::launder.
  auto* state = new (state_) crypto_auth_hmacsha256_state;
  crypto_auth_hmacsha256_init(state, nonnull(key), key.size());
}

HmacSha256::~HmacSha256() {
  // The state holds the padded key; wipe it with the object.
  sodium_memzero(state_, sizeof(state_));
}

HmacSha256& HmacSha256::update(ByteView data) {
  auto* state = std::launder(reinterpret_cast<crypto_auth_hmacsha256_state*>(state_));
  crypto_auth_hmacsha256_update(state, nonnull(data), data.size());
  return *this;
}

Sha256Digest HmacSha256::finish() {
  auto* state = std::launder(reinterpret_cast<crypto_auth_hmacsha256_state*>(state_));
  Sha256Digest out;
  // Consumes the state, so finish() is for one call per object, with no update() after it.
  crypto_auth_hmacsha256_final(state, out.data());
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  return HmacSha256(key).update(data).finish();
}

std::array<std::uint8_t, 20> hmac_sha1(ByteView key, ByteView data) {
  std::array<std::uint8_t, 20> out;
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA1, nonnull(key), key.size(), nonnull(data), data.size(),
                       out.data()) < 0) {
    die("GnuTLS HMAC-SHA-1 failed");
  }
  return out;
}

Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  static constexpr std::array<std::uint8_t, kHashLength> kZeroSalt{};
  return hmac_sha256(salt.empty() ? ByteView(kZeroSalt) : salt, ikm);
}

Bytes hkdf_sha256_expand(const Sha256Digest& prk, ByteView info, std::size_t length) {
  if (length > kHkdfMaxLength) die("HKDF-SHA-256 output length above 255 blocks");
  Bytes okm;
  // Holding the full length from the start means growth never reallocates and leaves key bytes in
  // freed memory.
  okm.reserve(length);
  Sha256Digest block{};
  // Each block is the MAC of the previous block, info and the counter, so blocks must be made in
  // order. A length of 80 takes 32, 32 and 16 bytes; at the limit of 8160 the last block uses
  // counter 255, and the loop ends before the wrapped value is used. Length 0 gives an empty
  // result.
  for (std::uint8_t counter = 1; okm.size() < length; ++counter) {
    HmacSha256 mac(prk);
    // The first block has no predecessor; feeding in the zeroed array would change the whole
    // output.
    if (counter > 1) mac.update(block);
    mac.update(info);
    const std::uint8_t counter_byte[1] = {counter};
    mac.update(counter_byte);
    block = mac.finish();
    const std::size_t take = std::min(block.size(), length - okm.size());
    okm.insert(okm.end(), block.begin(), block.begin() + take);
  }
  // The last block is output key material too, including any bytes cut off by the length.
  secure_wipe(block);
  return okm;
}

Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  Sha256Digest prk = hkdf_sha256_extract(salt, ikm);
  Bytes okm = hkdf_sha256_expand(prk, info, length);
  // Whoever holds prk can derive the output for any info.
  secure_wipe(prk);
  return okm;
}

bool ct_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(nonnull(a), nonnull(b), a.size()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

void secure_wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

}  // namespace zor::proto
