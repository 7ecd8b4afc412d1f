#include "field25519.h"

namespace zor::proto::internal {
namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

// Splits each column at 51 bits and carries into the next one; the overflow of the top column
// comes back to the bottom as 19 * c (2^255 = 19 mod p). A column of a product of limbs below
// 2^52 is at most 77 * 2^104 < 2^110.3, so the last carry is below 2^59.3 and 19 times it, plus a
// limb, still fits 64 bits. Limbs end below 2^51, except limb 1, which stays below 2^52.
inline Fe carry(const std::array<u128, 5>& t) {
  Fe r;
  std::uint64_t c = 0;
  for (int i = 0; i < 5; ++i) {
    const u128 column = t[i] + c;
    r.limb[i] = static_cast<std::uint64_t>(column) & kMask51;
    c = static_cast<std::uint64_t>(column >> 51);
  }
  r.limb[0] += 19 * c;
  r.limb[1] += r.limb[0] >> 51;
  r.limb[0] &= kMask51;
  return r;
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Fe from_hex_le(const char (&hex)[65]) {
  std::array<std::uint8_t, 32> bytes{};
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (int i = 0; i < 32; ++i) {
    bytes[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
  }
  return fe_from_bytes(bytes);
}

// a^(2^n): n squarings.
Fe sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sq(a);
  return a;
}

}  // namespace

Fe fe_from_bytes(const std::array<std::uint8_t, 32>& bytes) {
  const std::uint64_t w0 = load64(&bytes[0]), w1 = load64(&bytes[8]), w2 = load64(&bytes[16]),
                      w3 = load64(&bytes[24]);
  Fe r;
  r.limb[0] = w0 & kMask51;
  r.limb[1] = ((w0 >> 51) | (w1 << 13)) & kMask51;
  r.limb[2] = ((w1 >> 38) | (w2 << 26)) & kMask51;
  r.limb[3] = ((w2 >> 25) | (w3 << 39)) & kMask51;
  r.limb[4] = (w3 >> 12) & kMask51;
  return r;
}

std::array<std::uint8_t, 32> fe_to_bytes(const Fe& f) {
  // After carry() the value is below 2^255 + 2^103 < 2p, so subtracting p at most once reduces
  // it. q is 1 exactly when value + 19 reaches 2^255, i.e. when value >= p.
  Fe h = carry({f.limb[0], f.limb[1], f.limb[2], f.limb[3], f.limb[4]});
  std::uint64_t q = (h.limb[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.limb[i] + q) >> 51;
  h.limb[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.limb[i + 1] += h.limb[i] >> 51;
    h.limb[i] &= kMask51;
  }
  h.limb[4] &= kMask51;  // drops the q * 2^255 that the +19 stood in for

  const std::uint64_t w[4] = {
      h.limb[0] | (h.limb[1] << 51),
      (h.limb[1] >> 13) | (h.limb[2] << 38),
      (h.limb[2] >> 26) | (h.limb[3] << 25),
      (h.limb[3] >> 39) | (h.limb[4] << 12),
  };
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return out;
}

Fe fe_add(const Fe& a, const Fe& b) {
  std::array<u128, 5> t{};
  for (int i = 0; i < 5; ++i) t[i] = u128{a.limb[i]} + b.limb[i];
  return carry(t);
}

Fe fe_sub(const Fe& a, const Fe& b) {
  // Adds 4p first so no limb goes negative for operands with limbs below 2^52.
  constexpr std::uint64_t kFourP0 = 4 * ((std::uint64_t{1} << 51) - 19);
  constexpr std::uint64_t kFourPi = 4 * kMask51;
  std::array<u128, 5> t{};
  for (int i = 0; i < 5; ++i) {
    t[i] = u128{a.limb[i]} + (i == 0 ? kFourP0 : kFourPi) - b.limb[i];
  }
  return carry(t);
}

Fe fe_neg(const Fe& a) { return fe_sub(Fe{}, a); }

Fe fe_mul(const Fe& a, const Fe& b) {
  const auto& x = a.limb;
  const auto& y = b.limb;
  // Terms whose weight passes 2^255 come back multiplied by 19.
  const std::uint64_t y1_19 = y[1] * 19, y2_19 = y[2] * 19, y3_19 = y[3] * 19, y4_19 = y[4] * 19;
  std::array<u128, 5> t{};
  t[0] = u128{x[0]} * y[0] + u128{x[1]} * y4_19 + u128{x[2]} * y3_19 + u128{x[3]} * y2_19 +
         u128{x[4]} * y1_19;
  t[1] = u128{x[0]} * y[1] + u128{x[1]} * y[0] + u128{x[2]} * y4_19 + u128{x[3]} * y3_19 +
         u128{x[4]} * y2_19;
  t[2] = u128{x[0]} * y[2] + u128{x[1]} * y[1] + u128{x[2]} * y[0] + u128{x[3]} * y4_19 +
         u128{x[4]} * y3_19;
  t[3] = u128{x[0]} * y[3] + u128{x[1]} * y[2] + u128{x[2]} * y[1] + u128{x[3]} * y[0] +
         u128{x[4]} * y4_19;
  t[4] = u128{x[0]} * y[4] + u128{x[1]} * y[3] + u128{x[2]} * y[2] + u128{x[3]} * y[1] +
         u128{x[4]} * y[0];
  return carry(t);
}

Fe fe_sq(const Fe& a) {
  // fe_mul(a, a) with each cross product computed once and doubled.
  const auto& x = a.limb;
  const std::uint64_t x0_2 = 2 * x[0], x1_2 = 2 * x[1];
  const std::uint64_t x3_19 = 19 * x[3], x4_19 = 19 * x[4];
  std::array<u128, 5> t{};
  t[0] = u128{x[0]} * x[0] + u128{x1_2} * x4_19 + u128{2 * x[2]} * x3_19;
  t[1] = u128{x0_2} * x[1] + u128{2 * x[2]} * x4_19 + u128{x[3]} * x3_19;
  t[2] = u128{x0_2} * x[2] + u128{x[1]} * x[1] + u128{2 * x[3]} * x4_19;
  t[3] = u128{x0_2} * x[3] + u128{x1_2} * x[2] + u128{x[4]} * x4_19;
  t[4] = u128{x0_2} * x[4] + u128{x1_2} * x[3] + u128{x[2]} * x[2];
  return carry(t);
}

Fe fe_pow_p58(const Fe& a) {
  // The addition chain of ref10's pow22523: 251 squarings and 11 multiplications, where plain
  // square-and-multiply over the exponent's 252 bits takes 252 and 251. Every peer key is
  // decoded through here, so the difference is felt per connection. eN holds a^(2^N - 1).
  const Fe a2 = fe_sq(a);
  const Fe a9 = fe_mul(sq_n(a2, 2), a);
  const Fe a11 = fe_mul(a9, a2);
  const Fe e5 = fe_mul(fe_sq(a11), a9);  // a^(2^5 - 1)
  const Fe e10 = fe_mul(sq_n(e5, 5), e5);
  const Fe e20 = fe_mul(sq_n(e10, 10), e10);
  const Fe e40 = fe_mul(sq_n(e20, 20), e20);
  const Fe e50 = fe_mul(sq_n(e40, 10), e10);
  const Fe e100 = fe_mul(sq_n(e50, 50), e50);
  const Fe e200 = fe_mul(sq_n(e100, 100), e100);
  const Fe e250 = fe_mul(sq_n(e200, 50), e50);
  return fe_mul(sq_n(e250, 2), a);  // a^(2^252 - 4 + 1)
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_to_bytes(a) == fe_to_bytes(b); }

bool fe_is_zero(const Fe& a) { return fe_equal(a, Fe{}); }

bool fe_is_odd(const Fe& a) { return (fe_to_bytes(a)[0] & 1) != 0; }

Fe fe_one() { return Fe{{1, 0, 0, 0, 0}}; }

Fe fe_edwards_d() {
  static const Fe d =
      from_hex_le("a3785913ca4deb75abd841414d0a700098e879777940c78c73fe6f2bee6c0352");
  return d;
}

Fe fe_sqrt_m1() {
  static const Fe root =
      from_hex_le("b0a00e4a271beec478e42fad0618432fa7d7fb3d99004d2b0bdfc14f8024832b");
  return root;
}

}  // namespace zor::proto::internal
