/*
 * Does the group arithmetic of the handshake with libsodium. Each side sends its secret scalar
 * times the base point, plus a mask made from the password; taking off the peer's mask and
 * multiplying by one's own scalar gives x*y*G on both sides if the passwords agree. SideB makes
 * its message and the peer's mask in the constructor, and finish() checks the peer's element,
 * unmasks it and hashes the result into the key. Bad input from the peer comes back as a
 * Spake2Failure, while failed arithmetic on our own values aborts the process.
 */
#include "pairing/spake2_ed25519.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "zor/proto/sodium.h"

namespace zor::net::pairing::spake2 {
namespace {

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";
// 48 bytes are 384 bits, far more than the group order of about 252 bits, so reducing them leaves
// almost no bias.
constexpr std::size_t kPasswordHashLen = 48;

// The encoding of the neutral element (x = 0, y = 1).
constexpr Element kIdentity = {1};

[[noreturn]] void die(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

bool is_zero(const Scalar& s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
}

// w*P for a point of the prime-order group; w = 0 gives the neutral element, which libsodium's
// multiplication refuses to produce.
Element times(const Scalar& w, const Element& p) {
  if (is_zero(w)) return kIdentity;
  Element out;
  // The noclamp form uses the scalar as it is. Clamping would change its bits, and the masks of
  // the two sides would no longer cancel.
  if (crypto_scalarmult_ed25519_noclamp(out.data(), w.data(), p.data()) != 0) {
    die("SPAKE2: multiplying a group element failed");
  }
  return out;
}

// s*(peer - mask), where mask is w times the peer's blinding point.
std::expected<Element, Spake2Failure> unblinded_shared(const Scalar& s, const Element& peer,
                                                       const Element& mask) {
  proto::ensure_sodium();
  Element unblinded;
  Element k;
  // The order matters: when the subtraction fails, || skips the multiplication, which would
  // otherwise read an element that was not computed.
  if (crypto_core_ed25519_sub(unblinded.data(), peer.data(), mask.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), s.data(), unblinded.data()) != 0) {
    return std::unexpected(Spake2Failure::CorruptMessage);
  }
  return k;
}

// derive_key() and SideB::finish() both end here, so the order of the parts is fixed in one place.
// Another order gives a key that the peer does not get.
SharedKey hashed_key(const proto::Sha256Digest& password, const proto::Sha256Digest& id_a,
                     const proto::Sha256Digest& id_b, const Element& x, const Element& y,
                     const Element& k) {
  std::array<std::uint8_t, 6 * 32> transcript;
  auto out = transcript.begin();
  // Six parts of 32 bytes fill the 192 bytes exactly; as their sizes are fixed, they need no
  // length prefixes.
  for (const auto& part : {password, id_a, id_b, x, y, k}) {
    out = std::copy(part.begin(), part.end(), out);
  }
  const SharedKey key = proto::sha256(transcript);
  proto::secure_wipe(transcript);
  return key;
}

}  // namespace

// Both sides must hold the same two points, as a mask made from any other point would not cancel.
const Element kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                    0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                    0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
const Element kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                    0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                    0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

Scalar password_scalar(proto::ByteView password) {
  proto::Bytes okm =
      proto::hkdf_sha256({}, password, proto::as_bytes(kPasswordInfo), kPasswordHashLen);
  // libsodium reduces a 64-byte little-endian number; the hash is a big-endian one.
  std::array<std::uint8_t, 64> wide{};
  // The last hash byte, okm[47], lands in wide[0] and okm[0] in wide[47]. Bytes 48 to 63 stay
  // zero, so the number keeps its value.
  std::reverse_copy(okm.begin(), okm.end(), wide.begin());
  Scalar w;
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  proto::secure_wipe(okm);
  proto::secure_wipe(wide);
  return w;
}

Scalar random_scalar() {
  proto::ensure_sodium();
  Scalar s;
  crypto_core_ed25519_scalar_random(s.data());
  return s;
}

SpakeMessage blinded_message(std::uint8_t side, const Scalar& s, const Scalar& w,
                             const Element& blind) {
  proto::ensure_sodium();
  Element base;
  if (crypto_scalarmult_ed25519_base_noclamp(base.data(), s.data()) != 0) {
    die("SPAKE2: secret scalar is zero");
  }
  const Element mask = times(w, blind);
  SpakeMessage msg;
  msg[0] = side;
  // Byte 0 holds the side, so the 32 bytes of the element start at byte 1.
  if (crypto_core_ed25519_add(msg.data() + 1, base.data(), mask.data()) != 0) {
    die("SPAKE2: adding group elements failed");
  }
  return msg;
}

std::expected<Element, Spake2Failure> peer_element(proto::ByteView message,
                                                   std::uint8_t expected_side) {
  // Comes first, as reading message[0] and the copy below both rely on the exact length.
  if (message.size() != std::tuple_size_v<SpakeMessage>) {
    return std::unexpected(Spake2Failure::InvalidLength);
  }
  if (message[0] != expected_side) return std::unexpected(Spake2Failure::BadSide);
  proto::ensure_sodium();
  Element e;
  std::copy(message.begin() + 1, message.end(), e.begin());
  // Checked before the element meets the secret scalar in unblinded_shared().
  if (crypto_core_ed25519_is_valid_point(e.data()) != 1) {
    return std::unexpected(Spake2Failure::CorruptMessage);
  }
  return e;
}

// Works out the mask from w on every call, whereas SideB::finish() uses the one made in its
// constructor.
std::expected<Element, Spake2Failure> shared_element(const Scalar& s, const Element& peer,
                                                     const Scalar& w, const Element& peer_blind) {
  proto::ensure_sodium();
  return unblinded_shared(s, peer, times(w, peer_blind));
}

// Hashes the password and the identities itself. SideB already holds these hashes and goes
// straight to hashed_key(), so a change to the hashing here must be made in its constructor too.
SharedKey derive_key(proto::ByteView password, proto::ByteView id_a, proto::ByteView id_b,
                     const Element& x, const Element& y, const Element& k) {
  proto::Sha256Digest password_hash = proto::sha256(password);
  const SharedKey key =
      hashed_key(password_hash, proto::sha256(id_a), proto::sha256(id_b), x, y, k);
  proto::secure_wipe(password_hash);
  return key;
}

SideB::SideB(proto::ByteView password, proto::ByteView id_a, proto::ByteView id_b, const Scalar& y)
    : y_(y),
      password_hash_(proto::sha256(password)),
      id_a_hash_(proto::sha256(id_a)),
      id_b_hash_(proto::sha256(id_b)) {
  // w serves only for the two masks, w*N in our own message and w*M to take off the initiator's,
  // and is wiped once both are made.
  Scalar w = password_scalar(password);
  message_ = blinded_message(kSideB, y_, w, kN);
  initiator_mask_ = times(w, kM);
  proto::secure_wipe(w);
}

SideB::~SideB() {
  proto::secure_wipe(y_);
  proto::secure_wipe(initiator_mask_);
  proto::secure_wipe(password_hash_);
}

std::expected<SideBResult, Spake2Failure> SideB::finish(proto::ByteView initiator_msg) const {
  auto x = peer_element(initiator_msg, kSideA);
  if (!x) return std::unexpected(x.error());
  auto k = unblinded_shared(y_, *x, initiator_mask_);
  if (!k) return std::unexpected(k.error());
  // The transcript takes Y without its side byte, just as peer_element() has already stripped X of
  // its own.
  Element own;
  std::copy(message_.begin() + 1, message_.end(), own.begin());
  SideBResult result{message_, hashed_key(password_hash_, id_a_hash_, id_b_hash_, *x, own, *k)};
  proto::secure_wipe(*k);
  return result;
}

std::expected<SideBResult, Spake2Failure> run_side_b(proto::ByteView password, proto::ByteView id_a,
                                                     proto::ByteView id_b, const Scalar& y,
                                                     proto::ByteView initiator_msg) {
  // The temporary SideB lives until finish() has returned, and its destructor then wipes the
  // secrets.
  return SideB(password, id_a, id_b, y).finish(initiator_msg);
}

}  // namespace zor::net::pairing::spake2
