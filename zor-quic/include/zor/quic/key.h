// Key material as the QUIC layer sees it: raw Ed25519 bytes. An endpoint is identified by its
// public key, which both sides present in the TLS handshake as an RFC 7250 raw public key.
#pragma once

#include <array>
#include <cstdint>

namespace zor::quic {

// An Ed25519 public key, the identity of an endpoint.
using PublicKeyBytes = std::array<std::uint8_t, 32>;

// The 32-byte Ed25519 seed an endpoint is bound with.
using SecretKeyBytes = std::array<std::uint8_t, 32>;

}  // namespace zor::quic
