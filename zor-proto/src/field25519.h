// Arithmetic modulo p = 2^255 - 19, just enough to decompress Edwards points.
//
// libsodium's public decoder refuses points we must accept (small order, the neutral element), so
// the node decodes by itself. Nothing secret passes through here, so nothing is constant time;
// the square root's power takes a fixed addition chain, since every connection decodes a key.
#pragma once

#include <array>
#include <cstdint>

namespace zor::proto::internal {

// Five 51-bit limbs, little-endian. Every operation returns limbs below 2^52, which keeps the
// products inside unsigned __int128 and the subtraction bias larger than any operand.
struct Fe {
  std::array<std::uint64_t, 5> limb{};
};

// Reads the low 255 bits of a little-endian encoding; bit 255 is ignored and values of p or more
// are accepted (they reduce on the way out).
Fe fe_from_bytes(const std::array<std::uint8_t, 32>& bytes);
// The canonical encoding: fully reduced, so it is the same for every representation of a value.
std::array<std::uint8_t, 32> fe_to_bytes(const Fe& f);

Fe fe_add(const Fe& a, const Fe& b);
Fe fe_sub(const Fe& a, const Fe& b);
Fe fe_neg(const Fe& a);
Fe fe_mul(const Fe& a, const Fe& b);
Fe fe_sq(const Fe& a);
// a^((p-5)/8) = a^(2^252 - 3), the exponent of the square-root candidate.
Fe fe_pow_p58(const Fe& a);

bool fe_equal(const Fe& a, const Fe& b);
bool fe_is_zero(const Fe& a);
// The low bit of the canonical encoding: the "sign" of x in a compressed point.
bool fe_is_odd(const Fe& a);

Fe fe_one();
// d = -121665/121666, the twisted Edwards curve constant of Ed25519.
Fe fe_edwards_d();
// 2^((p-1)/4), a square root of -1.
Fe fe_sqrt_m1();

}  // namespace zor::proto::internal
