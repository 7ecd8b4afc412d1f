/*
 * Fixes the exact message and debug text of each error kind, and checks that equality looks at the
 * stored sizes as well as the kind.
 */
#include <gtest/gtest.h>

#include "zor/proto/identity.h"

namespace zor::proto {
namespace {

using E = IdentityParseError;

TEST(IdentityParseError, DisplayAndDebugTexts) {
  struct Case {
    E error;
    E::Kind kind;
    const char* display;
    const char* debug;
  };
  // The row with 18446744073709551615, which is 2^64 - 1, shows that sizes print in full as
  // unsigned numbers.
  const Case cases[] = {
      {E::BadHex{}, E::Kind::BadHex, "invalid hex", "BadHex"},
      {E::BadLength{32, 31}, E::Kind::BadLength, "bad length: expected 32 bytes, got 31",
       "BadLength { expected: 32, got: 31 }"},
      {E::BadLength{0, 18446744073709551615u}, E::Kind::BadLength,
       "bad length: expected 0 bytes, got 18446744073709551615",
       "BadLength { expected: 0, got: 18446744073709551615 }"},
      {E::BadPublicKey{}, E::Kind::BadPublicKey, "invalid ed25519 public key", "BadPublicKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(IdentityParseError, EqualityComparesKindAndFields) {
  EXPECT_EQ(E(E::BadLength{32, 31}), E(E::BadLength{32, 31}));
  // Same kind and same two numbers, but swapped, so equality has to compare each field with its
  // own counterpart.
  EXPECT_NE(E(E::BadLength{32, 31}), E(E::BadLength{31, 32}));
  EXPECT_NE(E(E::BadHex{}), E(E::BadPublicKey{}));
  ASSERT_NE(E(E::BadLength{32, 31}).bad_length(), nullptr);
  EXPECT_EQ(E(E::BadLength{32, 31}).bad_length()->got, 31u);
  // A kind without sizes yields a null pointer, so callers must check the kind or the pointer
  // before reading.
  EXPECT_EQ(E(E::BadPublicKey{}).bad_length(), nullptr);
}

}  // namespace
}  // namespace zor::proto
