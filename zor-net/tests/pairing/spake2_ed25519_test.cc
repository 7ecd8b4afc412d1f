// Known answers of the public SPAKE2 Ed25519 construction (password "password", identities
// "idA" and "idB", fixed secret scalars), so that any joiner built on that construction
// interoperates with our side B.
#include "pairing/spake2_ed25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "support/hex_bytes.h"
#include "zor/testkit/spake2_initiator.h"
#include "zor/proto/hex.h"

namespace zor::net::pairing::spake2 {
namespace {

using testing::hex_bytes;

// The text must decode to exactly the size of a Scalar: s starts uninitialised and the copy does
// no bounds check.
Scalar scalar_hex(std::string_view hex) {
  Scalar s;
  const proto::Bytes b = hex_bytes(hex);
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

proto::ByteView text(std::string_view s) { return proto::as_bytes(s); }

// The scalars are given little-endian; in decimal they are 2611694063...926693 (side A),
// 7002393159...884383 (side B) and, for w of "password", 3515301705...168839.
constexpr std::string_view kScalarA =
    "25184061a70b1142f1a9f043a52cf7033dc308b5a0a32e42b003ecd59c2ac605";
constexpr std::string_view kScalarB =
    "9fb5e845084e0cbe27ac8b4d3af139b33f3f8a047d4234e2d45d33c5cd367b0f";
constexpr std::string_view kPasswordScalar =
    "471b4e67302ba4f03b095c8acdfadf9f32977a1baac193085aa11b161b97c507";
// Both messages are 33 bytes: a side byte, 0x41 for A or 0x42 for B, and then a 32-byte curve
// point.
constexpr std::string_view kMessageA =
    "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9";
constexpr std::string_view kMessageB =
    "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309";
constexpr std::string_view kKey =
    "712295de7219c675ddd31942184aa26e0a957cf216bc230d165b215047b520c1";

// libsodium accepts a point here only if it is canonical, on the curve, in the prime-order group
// and not of small order. A mistyped byte in either constant would most likely fail this.
TEST(Spake2Ed25519, BlindingPointsArePrimeOrderElements) {
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(kM.data()), 1);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(kN.data()), 1);
}

TEST(Spake2Ed25519, PasswordScalarMatchesKnownAnswer) {
  EXPECT_EQ(password_scalar(text("password")), scalar_hex(kPasswordScalar));
}

TEST(Spake2Ed25519, KeyDerivationMatchesKnownAnswer) {
  // The derivation takes the elements as plain bytes, so simple fills will do. Each has its own
  // letter, so swapping two of them changes the hash.
  Element x, y, k;
  x.fill('X');
  y.fill('Y');
  k.fill('K');
  EXPECT_EQ(proto::to_hex(derive_key(text("pw"), text("idA"), text("idB"), x, y, k)),
            "d59d9ba920f7092565cec747b08d5b2e981d553ac32fde0f25e5b4a4cfca3efd");
}

TEST(Spake2Ed25519, BothSidesMatchKnownAnswers) {
  // With both scalars fixed, the messages and the key are repeatable. Each side is fed the pinned
  // message of its peer and not the computed one, so a fault in one side does not spread to the
  // checks of the other.
  testkit::Spake2Initiator side_a(text("password"), text("idA"), text("idB"), scalar_hex(kScalarA));
  EXPECT_EQ(proto::to_hex(side_a.message()), kMessageA);

  auto side_b = run_side_b(text("password"), text("idA"), text("idB"), scalar_hex(kScalarB),
                           hex_bytes(kMessageA));
  ASSERT_TRUE(side_b.has_value());
  EXPECT_EQ(proto::to_hex(side_b->message), kMessageB);
  EXPECT_EQ(proto::to_hex(side_b->key), kKey);

  auto key_a = side_a.finish(hex_bytes(kMessageB));
  ASSERT_TRUE(key_a.has_value());
  EXPECT_EQ(proto::to_hex(*key_a), kKey);
}

// A wrong password is not an error at this level. Both sides finish normally and simply hold
// different keys, so a caller needs a separate confirmation step to notice the mismatch.
TEST(Spake2Ed25519, DifferentPasswordsGiveDifferentKeys) {
  testkit::Spake2Initiator side_a(text("123456"), text("idA"), text("idB"));
  auto side_b =
      run_side_b(text("123457"), text("idA"), text("idB"), random_scalar(), side_a.message());
  ASSERT_TRUE(side_b.has_value());
  auto key_a = side_a.finish(side_b->message);
  ASSERT_TRUE(key_a.has_value());
  EXPECT_NE(*key_a, side_b->key);
}

}  // namespace
}  // namespace zor::net::pairing::spake2
