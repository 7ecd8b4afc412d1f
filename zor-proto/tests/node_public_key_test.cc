#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <random>
#include <vector>

#include "field25519.h"
#include "hex_bytes.h"
#include "reference_field.h"
#include "zor/proto/hex.h"
#include "zor/proto/identity.h"
#include "zor/proto/sodium.h"

namespace zor::proto {
namespace {

using namespace internal;
using testing::bytes32;
using testing::reference_invert;

constexpr const char* kZero = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kOne = "0100000000000000000000000000000000000000000000000000000000000000";

// -x^2 + y^2 = 1 + d x^2 y^2
bool on_curve(const EdwardsPoint& p) {
  const Fe x2 = fe_sq(fe_from_bytes(p.x));
  const Fe y2 = fe_sq(fe_from_bytes(p.y));
  return fe_equal(fe_sub(y2, x2), fe_add(fe_one(), fe_mul(fe_edwards_d(), fe_mul(x2, y2))));
}

// The decoder as it first stood, on the reference arithmetic: the verdicts and points of the
// fast one must not differ from it on any encoding.
std::optional<EdwardsPoint> reference_decode(const std::array<std::uint8_t, 32>& bytes) {
  const auto sq = [](const Fe& a) { return fe_mul(a, a); };
  const Fe y = fe_from_bytes(bytes);
  const Fe u = fe_sub(sq(y), fe_one());
  const Fe v = fe_add(fe_mul(fe_edwards_d(), sq(y)), fe_one());
  const Fe v3 = fe_mul(sq(v), v);
  const Fe v7 = fe_mul(sq(v3), v);
  Fe x = fe_mul(fe_mul(u, v3), testing::reference_pow_p58(fe_mul(u, v7)));
  const Fe vx2 = fe_mul(v, sq(x));
  if (fe_equal(vx2, fe_neg(u))) {
    x = fe_mul(x, fe_sqrt_m1());
  } else if (!fe_equal(vx2, u)) {
    return std::nullopt;
  }
  if (fe_is_odd(x) != ((bytes[31] & 0x80) != 0)) x = fe_neg(x);
  return EdwardsPoint{fe_to_bytes(x), fe_to_bytes(y)};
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
    const Fe x3 =
        fe_mul(fe_add(fe_mul(x, y), fe_mul(x, y)), reference_invert(fe_add(fe_one(), dxxyy)));
    const Fe y3 = fe_mul(fe_add(fe_sq(y), fe_sq(x)), reference_invert(fe_sub(fe_one(), dxxyy)));
    auto encoded = fe_to_bytes(y3);
    if (fe_is_odd(x3)) encoded[31] |= 0x80;
    EXPECT_EQ(to_hex(encoded), to_hex(doubled));
  }
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 300);
}

// Every y from 0 to 40 and from p - 20 to 2^255 - 1 (non-canonical ones included), the points of
// small order, all ones, then random bytes and real keys; each with both sign bits.
std::vector<std::array<std::uint8_t, 32>> sample_encodings() {
  std::vector<std::array<std::uint8_t, 32>> out;
  for (std::uint8_t low = 0; low <= 40; ++low) {
    std::array<std::uint8_t, 32> bytes{};
    bytes[0] = low;
    out.push_back(bytes);
  }
  for (int below = 1; below <= 39; ++below) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(0xff);
    bytes[0] = static_cast<std::uint8_t>(0x100 - below);
    bytes[31] = 0x7f;
    out.push_back(bytes);
  }
  for (const char* hex : {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                          "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
                          "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
    out.push_back(bytes32(hex));
  }
  std::mt19937_64 rng(0x5eed);
  for (int i = 0; i < 1500; ++i) {
    std::array<std::uint8_t, 32> bytes;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    if (i % 4 == 0) bytes = NodeKey::from_secret_bytes(bytes).public_key().to_bytes();
    out.push_back(bytes);
  }
  const std::size_t unsigned_count = out.size();
  for (std::size_t i = 0; i < unsigned_count; ++i) {
    out.push_back(out[i]);
    out.back()[31] ^= 0x80;
  }
  return out;
}

TEST(NodePublicKeyFromBytes, MatchesTheReferenceDecoder) {
  int accepted = 0;
  const auto encodings = sample_encodings();
  for (const auto& bytes : encodings) {
    SCOPED_TRACE(to_hex(bytes));
    const std::optional<EdwardsPoint> expected = reference_decode(bytes);
    auto key = NodePublicKey::from_bytes(bytes);
    ASSERT_EQ(key.has_value(), expected.has_value());
    if (!key) continue;
    ++accepted;
    EXPECT_EQ(key->to_bytes(), bytes);
    EXPECT_EQ(to_hex(key->point().x), to_hex(expected->x));
    EXPECT_EQ(to_hex(key->point().y), to_hex(expected->y));
  }
  // Roughly half of all y have an x; real keys always do.
  EXPECT_GT(accepted, static_cast<int>(encodings.size()) / 3);
  EXPECT_LT(accepted, static_cast<int>(encodings.size()) * 3 / 4);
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
