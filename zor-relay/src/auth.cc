/*
 * Makes and checks the proof that a client holds its secret key: an Ed25519 signature over a
 * label, the relay's challenge and the channel binding of the TLS session. Signer and verifier
 * both build the signed bytes through message_of, so the two cannot drift apart. The secret is a
 * 32-byte seed, and the key pair is derived from it anew on each call.
 */
#include "zor/relay/auth.h"

#include <sodium.h>

#include <cstring>

namespace zor::relay {

namespace {

constexpr std::size_t kMessageSize = kAuthLabel.size() + kChallengeSize + kBindingSize;

// The parts are joined with no lengths between them, which is unambiguous only because each has a
// fixed size.
std::array<std::uint8_t, kMessageSize> message_of(const Challenge& challenge,
                                                  const Binding& binding) {
  std::array<std::uint8_t, kMessageSize> out;
  std::memcpy(out.data(), kAuthLabel.data(), kAuthLabel.size());
  std::memcpy(out.data() + kAuthLabel.size(), challenge.data(), challenge.size());
  std::memcpy(out.data() + kAuthLabel.size() + challenge.size(), binding.data(), binding.size());
  return out;
}

}  // namespace

Signature sign_answer(std::span<const std::uint8_t, 32> secret, const Challenge& challenge,
                      const Binding& binding) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, secret.data());
  const auto message = message_of(challenge, binding);
  Signature signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), sk);
  // The expanded key contains the seed. A plain memset just before return could be optimized away;
  // sodium_memzero is not.
  sodium_memzero(sk, sizeof sk);
  return signature;
}

bool verify_answer(std::span<const std::uint8_t, kKeySize> key,
                   std::span<const std::uint8_t, kSignatureSize> signature,
                   const Challenge& challenge, const Binding& binding) {
  const auto message = message_of(challenge, binding);
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

Key public_key_of(std::span<const std::uint8_t, 32> secret) {
  Key pk;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, secret.data());
  sodium_memzero(sk, sizeof sk);
  return pk;
}

}  // namespace zor::relay
