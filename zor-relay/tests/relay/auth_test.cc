// The answer to a relay's challenge: it verifies only for the key, challenge and TLS session it
// was made for.
#include "zor/relay/auth.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace zor::relay {
namespace {

// One good answer is checked first, then four near misses, each with exactly one argument of
// verify_answer changed, so a failing row points at the input the verifier ignored.
TEST(AuthTest, AnswerVerifiesOnlyForItsKeyChallengeAndBinding) {
  // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure,
  // hence the test for at least 0.
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 32> secret;
  secret.fill(7);
  std::array<std::uint8_t, 32> other_secret;
  other_secret.fill(8);
  const Key key = public_key_of(secret);
  const Key other_key = public_key_of(other_secret);
  Challenge challenge;
  challenge.fill(1);
  Binding binding;
  binding.fill(2);
  const Signature signature = sign_answer(secret, challenge, binding);
  EXPECT_TRUE(verify_answer(key, signature, challenge, binding));

  // A single bit is changed in each copy: the challenge's last byte goes from 1 to 0, the
  // binding's first from 2 to 0x82.
  Challenge other_challenge = challenge;
  other_challenge[31] ^= 1;
  Binding other_binding = binding;
  other_binding[0] ^= 0x80;
  Signature flipped = signature;
  flipped[10] ^= 4;
  struct Row {
    const char* name;
    const Key& key;
    const Signature& signature;
    const Challenge& challenge;
    const Binding& binding;
  };
  const Row rows[] = {
      {"another key", other_key, signature, challenge, binding},
      {"another challenge (a replay on a new link)", key, signature, other_challenge, binding},
      {"another TLS session", key, signature, challenge, other_binding},
      {"a flipped signature bit", key, flipped, challenge, binding},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(verify_answer(row.key, row.signature, row.challenge, row.binding));
  }
}

}  // namespace
}  // namespace zor::relay
