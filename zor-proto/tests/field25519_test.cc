/*
 * Tests the field arithmetic modulo p at the places where it can slip: the hard-coded constants,
 * full reduction on encoding, wrapping around p, and limbs at the largest permitted size. Most
 * checks go through fe_to_bytes or fe_equal, since one value can have several limb forms. Squaring
 * is compared with plain multiplication, and the power chain with a separate reference version,
 * over a shared list of edge and random elements.
 */
#include "field25519.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hex_bytes.h"
#include "reference_field.h"
#include "zor/proto/hex.h"

namespace zor::proto::internal {
namespace {

using testing::bytes32;

// Puts v in the lowest limb without carrying, so v must itself stay within kLimbBound.
Fe small(std::uint64_t v) { return Fe{{v, 0, 0, 0, 0}}; }

constexpr std::uint64_t kLimbBound = (std::uint64_t{1} << 52) - 1;  // the largest limb allowed
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

// Edge values (0, 1, p - 1, limbs at their bounds) and random limbs up to the bound.
std::vector<Fe> sample_elements() {
  std::vector<Fe> out = {
      Fe{},
      fe_one(),
      fe_neg(fe_one()),
      Fe{{kLimbBound, kLimbBound, kLimbBound, kLimbBound, kLimbBound}},
      Fe{{kMask51, kLimbBound, kMask51, kMask51, kMask51}},
      Fe{{0, 0, 0, 0, kLimbBound}},
      fe_edwards_d(),
      fe_sqrt_m1(),
  };
  // The fixed seed gives the same elements on every run, so an index reported by SCOPED_TRACE can
  // be reproduced.
  std::mt19937_64 rng(0x25519);
  for (int i = 0; i < 200; ++i) {
    Fe f;
    // Even rounds keep limbs to 51 bits; odd rounds allow bit 51 as well, giving the unreduced
    // form that operations may receive.
    for (auto& limb : f.limb) limb = rng() & (i % 2 == 0 ? kMask51 : kLimbBound);
    out.push_back(f);
  }
  return out;
}

TEST(Field25519, CurveConstantsHaveTheirDefiningProperties) {
  // d * 121666 = -121665 and sqrt(-1)^2 = -1: a typo in either hard-coded value breaks these.
  EXPECT_TRUE(fe_equal(fe_mul(fe_edwards_d(), small(121666)), fe_neg(small(121665))));
  EXPECT_TRUE(fe_equal(fe_sq(fe_sqrt_m1()), fe_neg(fe_one())));
}

TEST(Field25519, EncodingIsFullyReduced) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // Encodings are little-endian, so p = 2^255 - 19 starts with 0x100 - 0x13 = 0xed and ends with
  // 0x7f. The largest 255-bit value is p + 18, hence 0x12.
  const Case cases[] = {
      {"p is zero", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"p+1 is one", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0100000000000000000000000000000000000000000000000000000000000000"},
      {"2^255-1 is 18", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "1200000000000000000000000000000000000000000000000000000000000000"},
      {"p-1 stays", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"bit 255 ignored", "0500000000000000000000000000000000000000000000000000000000000080",
       "0500000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(fe_to_bytes(fe_from_bytes(bytes32(c.in)))), c.out);
  }
}

TEST(Field25519, ArithmeticWrapsAroundThePrime) {
  const Fe minus_one =
      fe_from_bytes(bytes32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));
  EXPECT_TRUE(fe_is_zero(fe_add(minus_one, fe_one())));
  EXPECT_TRUE(fe_equal(fe_sub(Fe{}, fe_one()), minus_one));
  EXPECT_TRUE(fe_equal(fe_sq(minus_one), fe_one()));
  EXPECT_TRUE(fe_equal(fe_mul(minus_one, small(7)), fe_neg(small(7))));
  // p is odd, so p - 1 is even, while -2 becomes p - 2, which is odd.
  EXPECT_TRUE(fe_is_odd(minus_one) == false);
  EXPECT_TRUE(fe_is_odd(fe_neg(small(2))));
}

TEST(Field25519, ProductsAtTheLimbBoundReduceExactly) {
  // Expected values computed apart, with arbitrary-precision integers.
  const Fe a{{kLimbBound, kLimbBound, kLimbBound, kLimbBound, kLimbBound}};
  const Fe b{{kMask51, kLimbBound, kMask51, kMask51, kMask51}};
  // Each limb is 2 * (2^51 - 1) + 1, so the value is 2 * (2^255 - 1) plus a one at the foot of
  // every limb. The first part reduces to 36, which makes the low byte 37 = 0x25; the next one,
  // 2^51, is the 0x08 in byte 6.
  EXPECT_EQ(to_hex(fe_to_bytes(a)),
            "2500000000000800000000004000000000000002000000000010000000000000");
  EXPECT_EQ(to_hex(fe_to_bytes(fe_sq(a))),
            "a50500000000180400000000401c0000000000be0000000000d0040000000000");
  EXPECT_EQ(to_hex(fe_to_bytes(fe_mul(a, a))),
            "a50500000000180400000000401c0000000000be0000000000d0040000000000");
  EXPECT_EQ(to_hex(fe_to_bytes(fe_mul(a, b))),
            "ad0200000000280100000000c00d000000000026000000000030010000000000");
}

TEST(Field25519, SquareAndPowerChainMatchPlainArithmetic) {
  const std::vector<Fe> elements = sample_elements();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    SCOPED_TRACE(i);
    const Fe& a = elements[i];
    // Canonical bytes are compared, not limbs, because two correct results may differ in form.
    EXPECT_EQ(fe_to_bytes(fe_sq(a)), fe_to_bytes(fe_mul(a, a)));
    EXPECT_EQ(fe_to_bytes(fe_pow_p58(a)), fe_to_bytes(testing::reference_pow_p58(a)));
  }
}

}  // namespace
}  // namespace zor::proto::internal
