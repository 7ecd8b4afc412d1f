#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <random>

#include "field25519.h"
#include "hex_bytes.h"
#include "zor/proto/hex.h"
#include "zor/proto/identity.h"
#include "zor/proto/sodium.h"

namespace zor::proto {
namespace {

using namespace internal;
using testing::bytes32;

constexpr const char* kZero = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kOne = "0100000000000000000000000000000000000000000000000000000000000000";

// -x^2 + y^2 = 1 + d x^2 y^2
bool on_curve(const EdwardsPoint& p) {
  const Fe x2 = fe_sq(fe_from_bytes(p.x));
  const Fe y2 = fe_sq(fe_from_bytes(p.y));
  return fe_equal(fe_sub(y2, x2), fe_add(fe_one(), fe_mul(fe_edwards_d(), fe_mul(x2, y2))));
}

// a^(p-2), where p-2 = 2^255 - 21 has bits 254..0 set except bits 4 and 2.
Fe invert(const Fe& a) {
  Fe r = fe_one();
  for (int bit = 254; bit >= 0; --bit) {
    r = fe_sq(r);
    if (bit != 4 && bit != 2) r = fe_mul(r, a);
  }
  return r;
}

TEST(NodePublicKeyFromBytes, AcceptsEveryEncodingWithAnX) {
  struct Case {
    const char* name;
    const char* bytes;
    bool accepted;
    const char* y;  // canonical y of the decoded point
    const char* x;  // canonical x, where it is known independently; null otherwise
  };
  const Case cases[] = {
      {"zero bytes: small order, x^2 = -1", kZero, true, kZero, nullptr},
      {"neutral element", kOne, true, kOne, kZero},
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000", false,
       nullptr, nullptr},
      {"sign bit set with x = 0",
       "0100000000000000000000000000000000000000000000000000000000000080", true, kOne, kZero},
      {"y = -1: order two", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       true, "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", kZero},
      {"y = p taken as 0", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true,
       kZero, nullptr},
      {"y = p + 1 taken as 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       true, kOne, kZero},
      {"y = p + 2 taken as 2, no x",
       "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, nullptr, nullptr},
      {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true,
       "5866666666666666666666666666666666666666666666666666666666666666",
       "1ad5258f602d56c9b2a7259560c72c695cdcd6fd31e2a4c0fe536ecdd3366921"},
      {"negated base point", "58666666666666666666666666666666666666666666666666666666666666e6",
       true, "5866666666666666666666666666666666666666666666666666666666666666",
       "d32ada709fd2a9364d58da6a9f38d396a3232902ce1d5b3f01ac91322cc9965e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = bytes32(c.bytes);
    auto key = NodePublicKey::from_bytes(bytes);
    if (!c.accepted) {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), IdentityParseError(IdentityParseError::BadPublicKey{}));
      EXPECT_EQ(key.error().to_string(), "invalid ed25519 public key");
      continue;
    }
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->to_bytes(), bytes);
    EXPECT_EQ(key->to_hex(), c.bytes);
    EXPECT_EQ(to_hex(key->point().y), c.y);
    if (c.x != nullptr) {
      EXPECT_EQ(to_hex(key->point().x), c.x);
    }
    EXPECT_TRUE(on_curve(key->point()));
    const bool x_zero = key->point().x == bytes32(kZero);
    const bool x_odd = (key->point().x[0] & 1) != 0;
    EXPECT_TRUE(x_zero || x_odd == ((bytes[31] & 0x80) != 0));
  }
}

// Compares with libsodium's own (lenient) decoder through the group law: for each accepted
// encoding P, our decoded point doubled and encoded must equal libsodium's P + P; and libsodium
// must refuse exactly the encodings we refuse. Random bytes cover torsion points and both signs of
// x.
TEST(NodePublicKeyFromBytes, AgreesWithLibsodiumOnRandomEncodings) {
  ensure_sodium();
  std::mt19937_64 rng(20240611);
  int accepted = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::array<std::uint8_t, 32> bytes;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    if (round % 3 == 0) {
      // A real public key, as a peer would present it.
      bytes = NodeKey::from_secret_bytes(bytes).public_key().to_bytes();
    }
    std::array<std::uint8_t, 32> doubled;
    const bool sodium_ok = crypto_core_ed25519_add(doubled.data(), bytes.data(), bytes.data()) == 0;
    auto key = NodePublicKey::from_bytes(bytes);
    ASSERT_EQ(key.has_value(), sodium_ok);
    if (!sodium_ok) continue;
    ++accepted;

    // P + P by the Edwards law (a = -1), with k = d x^2 y^2:
    //   x3 = 2xy / (1 + k),  y3 = (y^2 + x^2) / (1 - k).
    // Encoded and compared byte for byte, so a wrong x or a wrong sign of x shows.
    const Fe x = fe_from_bytes(key->point().x), y = fe_from_bytes(key->point().y);
    const Fe dxxyy = fe_mul(fe_edwards_d(), fe_mul(fe_sq(x), fe_sq(y)));
    const Fe x3 = fe_mul(fe_add(fe_mul(x, y), fe_mul(x, y)), invert(fe_add(fe_one(), dxxyy)));
    const Fe y3 = fe_mul(fe_add(fe_sq(y), fe_sq(x)), invert(fe_sub(fe_one(), dxxyy)));
    auto encoded = fe_to_bytes(y3);
    if (fe_is_odd(x3)) encoded[31] |= 0x80;
    EXPECT_EQ(to_hex(encoded), to_hex(doubled));
  }
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 300);
}

TEST(NodePublicKey, EqualityIsByEncodingNotByPoint) {
  // y = 1 and y = p + 1 decode to the same point, yet are different keys (different identifiers).
  auto a = NodePublicKey::from_bytes(bytes32(kOne));
  auto b = NodePublicKey::from_bytes(
      bytes32("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->point(), b->point());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*a, *NodePublicKey::from_bytes(bytes32(kOne)));
}

}  // namespace
}  // namespace zor::proto
