#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "zor/proto/identity.h"
#include "zor/proto/sodium.h"

namespace zor::proto {

NodeKey NodeKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, 32> secret;
  randombytes_buf(secret.data(), secret.size());
  NodeKey key = from_secret_bytes(secret);
  sodium_memzero(secret.data(), secret.size());
  return key;
}

NodeKey NodeKey::from_secret_bytes(std::span<const std::uint8_t, 32> secret) {
  ensure_sodium();
  // libsodium hashes the seed into sk (SHA-512, clamped scalar) while deriving; whatever it leaves
  // there is secret material and is wiped before returning.
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret.data());
  sodium_memzero(sk.data(), sk.size());

  auto public_key = NodePublicKey::from_bytes(pk);
  if (!public_key) {
    // A derived key is a multiple of the base point; failing to decode it is a broken decoder.
    std::fprintf(stderr, "derived public key does not decode: %s\n",
                 public_key.error().debug_string().c_str());
    std::abort();
  }
  return NodeKey(secret, *public_key);
}

NodeKey::NodeKey(std::span<const std::uint8_t, 32> secret, const NodePublicKey& public_key)
    : public_(public_key) {
  std::copy(secret.begin(), secret.end(), secret_.begin());
}

NodeKey::~NodeKey() { sodium_memzero(secret_.data(), secret_.size()); }

}  // namespace zor::proto
