// Who may use a relay: after the TLS handshake the relay sends a fresh random challenge, and the
// client answers with its endpoint key and an Ed25519 signature over
//
//   kAuthLabel (22 bytes) | challenge (32 bytes) | TLS channel binding (32 bytes)
//
// where the channel binding is the RFC 9266 "tls-exporter" value of this very TLS session. A
// client can only register under a key it holds, and an answer seen on one link (or one TLS
// session) is worthless on any other.
//
//   auto signature = sign_answer(secret, challenge, binding);
//   bool ok = verify_answer(key, signature, challenge, binding);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "zor/relay/frame.h"

namespace zor::relay {

inline constexpr std::string_view kAuthLabel = "zor-core/relay/auth/v1";
static_assert(kAuthLabel.size() == 22);
inline constexpr std::size_t kBindingSize = 32;

using Challenge = std::array<std::uint8_t, kChallengeSize>;
using Binding = std::array<std::uint8_t, kBindingSize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

// `secret` is the endpoint's 32-byte Ed25519 seed.
Signature sign_answer(std::span<const std::uint8_t, 32> secret, const Challenge& challenge,
                      const Binding& binding);
bool verify_answer(std::span<const std::uint8_t, kKeySize> key,
                   std::span<const std::uint8_t, kSignatureSize> signature,
                   const Challenge& challenge, const Binding& binding);

// The public key of a 32-byte Ed25519 seed.
Key public_key_of(std::span<const std::uint8_t, 32> secret);

}  // namespace zor::relay
