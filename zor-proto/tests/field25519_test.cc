#include "field25519.h"

#include <gtest/gtest.h>

#include "hex_bytes.h"
#include "zor/proto/hex.h"

namespace zor::proto::internal {
namespace {

using testing::bytes32;

Fe small(std::uint64_t v) { return Fe{{v, 0, 0, 0, 0}}; }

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
  EXPECT_TRUE(fe_is_odd(minus_one) == false);
  EXPECT_TRUE(fe_is_odd(fe_neg(small(2))));
}

}  // namespace
}  // namespace zor::proto::internal
