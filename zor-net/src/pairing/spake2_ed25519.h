// SPAKE2 over the Ed25519 group, as the widely used "SPAKE2 Ed25519" construction defines it:
// the blinding points M (side A) and N (side B), the password-to-scalar map and the key
// derivation. Only side B is part of the node; the primitives are shared so that tests can play
// side A against it.
//
//   side A: X = x*G + w*M, sends 0x41 | X;   K = x*(Y - w*N)
//   side B: Y = y*G + w*N, sends 0x42 | Y;   K = y*(X - w*M)
//   key = SHA-256(SHA-256(pw) | SHA-256(idA) | SHA-256(idB) | X | Y | K)
//
// libsodium refuses points of small order or outside the prime-order subgroup, so such a peer
// element is a corrupt message rather than a weak key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "zor/net/pairing/spake.h"
#include "zor/proto/crypto.h"

namespace zor::net::pairing::spake2 {

inline constexpr std::uint8_t kSideA = 0x41;
inline constexpr std::uint8_t kSideB = 0x42;

using Scalar = std::array<std::uint8_t, 32>;   // little-endian, reduced mod the group order
using Element = std::array<std::uint8_t, 32>;  // compressed Edwards point

extern const Element kM;
extern const Element kN;

// HKDF-SHA-256(no salt, password, "SPAKE2 pw", 48 bytes) as a big-endian number mod the order.
Scalar password_scalar(proto::ByteView password);

// Uniform in [1, order).
Scalar random_scalar();

// side | s*G + w*blind. `s` must be non-zero; a zero `s` is a broken invariant and aborts.
SpakeMessage blinded_message(std::uint8_t side, const Scalar& s, const Scalar& w,
                             const Element& blind);

// The peer's element from its message, checked in the order length, side byte, point.
std::expected<Element, Spake2Failure> peer_element(proto::ByteView message,
                                                   std::uint8_t expected_side);

// s*(peer - w*peer_blind). The identity (a peer that sent exactly w*blind) is refused as a
// corrupt message.
std::expected<Element, Spake2Failure> shared_element(const Scalar& s, const Element& peer,
                                                     const Scalar& w, const Element& peer_blind);

// X and Y are the elements of side A and side B, without their side bytes.
SharedKey derive_key(proto::ByteView password, proto::ByteView id_a, proto::ByteView id_b,
                     const Element& x, const Element& y, const Element& k);

struct SideBResult {
  SpakeMessage message;
  SharedKey key;
};

// Side B in two steps: what the password and the identities allow (w, Y, w*M and the hashes
// of the key derivation) is done when it is made, before the initiator's message arrives, so
// that finish() is left with X's check, one multiplication and the key. Holds secrets, which
// it wipes when it is destroyed. Not copyable.
class SideB {
 public:
  // `y` must be non-zero.
  SideB(proto::ByteView password, proto::ByteView id_a, proto::ByteView id_b, const Scalar& y);
  SideB(const SideB&) = delete;
  SideB& operator=(const SideB&) = delete;
  ~SideB();

  // 0x42 | Y.
  const SpakeMessage& message() const { return message_; }
  std::expected<SideBResult, Spake2Failure> finish(proto::ByteView initiator_msg) const;

 private:
  Scalar y_;
  Element initiator_mask_;  // w*M
  SpakeMessage message_;
  proto::Sha256Digest password_hash_;
  proto::Sha256Digest id_a_hash_;
  proto::Sha256Digest id_b_hash_;
};

// Side B with a given secret scalar `y` (non-zero), start and finish in one call.
std::expected<SideBResult, Spake2Failure> run_side_b(proto::ByteView password, proto::ByteView id_a,
                                                     proto::ByteView id_b, const Scalar& y,
                                                     proto::ByteView initiator_msg);

}  // namespace zor::net::pairing::spake2
