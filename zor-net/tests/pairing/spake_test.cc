/*
 * Runs the responder's half of the pairing handshake against a test joiner. The joiner's first
 * message goes into spake_respond, which returns a reply, a confirmation tag and a state; the
 * joiner checks that tag and answers with its own, and verify_initiator_confirm accepts or refuses
 * it against the state. The tests cover agreement, a wrong password, a tag sent back to its maker,
 * contexts that differ in one field, and malformed first messages. A password or context mismatch
 * shows up at the tags, while a malformed message is refused by spake_respond itself.
 */
#include "zor/net/pairing/spake.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "pairing/spake2_ed25519.h"
#include "support/hex_bytes.h"
#include "zor/testkit/test_joiner.h"

namespace zor::net::pairing {
namespace {

using testing::hex_bytes;
using testkit::TestJoiner;

// Each fill byte gives a distinct key that is the same on every call, so contexts built separately
// still compare equal.
proto::NodePublicKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> secret;
  secret.fill(fill);
  return proto::NodeKey::from_secret_bytes(secret).public_key();
}

TranscriptContext ceremony_context() {
  return TranscriptContext{"home", 7, 57'000'000, key_from(1), key_from(2)};
}

spake2::Element element(const proto::Bytes& bytes) {
  spake2::Element e;
  std::copy(bytes.begin(), bytes.end(), e.begin());
  return e;
}

// Puts the side byte in front of the point, giving the 33 bytes the responder expects, so that a
// bad point is not refused for its length or side.
proto::Bytes side_a_message(const spake2::Element& point) {
  proto::Bytes msg(1 + point.size());
  msg[0] = spake2::kSideA;
  std::copy(point.begin(), point.end(), msg.begin() + 1);
  return msg;
}

TEST(SpakeRespond, JoinerAndResponderAgree) {
  TestJoiner joiner(ceremony_context(), "042137");
  auto response = spake_respond(ceremony_context(), "042137", joiner.spake1_msg());
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->responder_msg[0], 0x42);
  // The state keeps both messages because the joiner's tag is computed over them and can be
  // checked only later.
  EXPECT_EQ(response->state.responder_msg, response->responder_msg);
  EXPECT_EQ(response->state.initiator_msg, joiner.spake1_msg());

  // The joiner verifies the responder's tag first and hands out its own only if that one matches.
  auto initiator_tag = joiner.answer_spake2(response->responder_msg, response->responder_tag);
  ASSERT_TRUE(initiator_tag.has_value());
  // The two tags of one ceremony differ, through the role name alone.
  EXPECT_NE(*initiator_tag, response->responder_tag);

  auto confirmed = verify_initiator_confirm(response->state, *initiator_tag);
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ(confirmed->shared_key, *joiner.shared_key());
  EXPECT_EQ(confirmed->dialer_key, ceremony_context().dialer_key);
}

// The same joiner message is answered twice with the same context and password, so the responder's
// random scalar is the one thing that can make the replies and keys differ.
TEST(SpakeRespond, EachCeremonyDrawsAFreshScalar) {
  TestJoiner joiner(ceremony_context(), "042137");
  auto first = spake_respond(ceremony_context(), "042137", joiner.spake1_msg());
  auto second = spake_respond(ceremony_context(), "042137", joiner.spake1_msg());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->responder_msg, second->responder_msg);
  EXPECT_NE(first->state.shared_key, second->state.shared_key);
}

TEST(SpakeRespond, WrongPasswordShowsAsTagMismatch) {
  TestJoiner joiner(ceremony_context(), "042137");
  // The call succeeds despite the wrong code: the responder cannot tell yet, as both sides merely
  // end up with different keys.
  auto response = spake_respond(ceremony_context(), "042138", joiner.spake1_msg());
  ASSERT_TRUE(response.has_value());
  auto joiner_view = joiner.answer_spake2(response->responder_msg, response->responder_tag);
  ASSERT_FALSE(joiner_view.has_value());
  EXPECT_EQ(joiner_view.error(), PairingCryptoError(PairingCryptoError::ConfirmFailed{}));

  // A joiner that sends a tag anyway, made with its own key, is refused too.
  TranscriptContext ctx = ceremony_context();
  // Context, role and messages are all the right ones below, so the key alone causes the refusal.
  const proto::Bytes some_key(32, 9);
  const ConfirmTag forged =
      confirm_tag(ctx, some_key, PairRole::Initiator, joiner.spake1_msg(), response->responder_msg);
  auto confirmed = verify_initiator_confirm(response->state, forged);
  ASSERT_FALSE(confirmed.has_value());
  EXPECT_EQ(confirmed.error().to_string(), "key confirmation failed — pairing aborted");
}

TEST(SpakeRespond, ReflectedResponderTagIsRefused) {
  TestJoiner joiner(ceremony_context(), "042137");
  auto response = spake_respond(ceremony_context(), "042137", joiner.spake1_msg());
  ASSERT_TRUE(response.has_value());
  // The responder's tag is made with the right key and transcript, but for the other role. Without
  // the role name in the tag input, a peer could pass by echoing it, with no knowledge of the
  // password.
  auto confirmed = verify_initiator_confirm(response->state, response->responder_tag);
  ASSERT_FALSE(confirmed.has_value());
  EXPECT_EQ(confirmed.error().kind(), PairingCryptoError::Kind::ConfirmFailed);
}

TEST(SpakeRespond, AnyTranscriptDifferenceFailsBothTags) {
  struct Row {
    const char* name;
    std::function<void(TranscriptContext&)> change;
    bool agree;
  };
  const Row rows[] = {
      {"same transcript", [](TranscriptContext&) {}, true},
      {"subnet", [](TranscriptContext& c) { c.subnet = "Home"; }, false},
      {"epoch", [](TranscriptContext& c) { c.epoch += 1; }, false},
      {"step", [](TranscriptContext& c) { c.step -= 1; }, false},
      {"dialer key", [](TranscriptContext& c) { c.dialer_key = key_from(3); }, false},
      {"acceptor key", [](TranscriptContext& c) { c.acceptor_key = key_from(3); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TranscriptContext joiner_ctx = ceremony_context();
    row.change(joiner_ctx);
    // The initiator is driven directly because TestJoiner gives no tag of its own once the
    // responder's tag fails, and both directions are to be tested here. Only the joiner's context
    // is changed; it enters the two identities and, further down, the tags.
    testkit::Spake2Initiator side_a(spake_password("042137"),
                                    pairing_id(joiner_ctx, PairRole::Initiator),
                                    pairing_id(joiner_ctx, PairRole::Responder));
    auto response = spake_respond(ceremony_context(), "042137", side_a.message());
    ASSERT_TRUE(response.has_value());
    auto key = side_a.finish(response->responder_msg);
    ASSERT_TRUE(key.has_value());

    // The joiner's view comes first, then the responder's; a difference must fail in both.
    EXPECT_EQ(verify_confirm_tag(joiner_ctx, *key, PairRole::Responder, side_a.message(),
                                 response->responder_msg, response->responder_tag),
              row.agree);
    const ConfirmTag initiator_tag = confirm_tag(joiner_ctx, *key, PairRole::Initiator,
                                                 side_a.message(), response->responder_msg);
    EXPECT_EQ(verify_initiator_confirm(response->state, initiator_tag).has_value(), row.agree);
  }
}

TEST(SpakeRespond, MalformedInitiatorMessages) {
  const std::string password = "042137";
  const spake2::Scalar w = spake2::password_scalar(spake_password(password));
  spake2::Element w_m;
  // The noclamp variant is needed because clamping would alter w, and the result would no longer
  // be the w*M that the responder removes.
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(w_m.data(), w.data(), spake2::kM.data()), 0);
  spake2::Element base;
  const spake2::Scalar one = {1};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(base.data(), one.data()), 0);
  // Read as little-endian, this is y = p - 1, that is y = -1 with x = 0, the point of order two.
  const proto::Bytes order_two =
      hex_bytes("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  spake2::Element torsioned;
  // Adding the order-two point to the base point gives a point that lies on the curve but outside
  // the prime-order group, so a curve check alone would accept it.
  ASSERT_EQ(crypto_core_ed25519_add(torsioned.data(), base.data(), order_two.data()), 0);

  TestJoiner joiner(ceremony_context(), password);
  proto::Bytes valid(joiner.spake1_msg().begin(), joiner.spake1_msg().end());
  proto::Bytes side_b = valid;
  side_b[0] = 0x42;

  struct Row {
    const char* name;
    proto::Bytes msg;
    const char* text;
  };
  // The length rows keep a valid side byte where there is one, and the side row keeps a valid
  // length, so each row breaks one rule. Encoding {1} is y = 1, the neutral element. For w*M,
  // removing the blinding leaves the neutral element, and the shared point would then not depend
  // on the responder's scalar.
  const Row rows[] = {
      {"empty", {}, "invalid length"},
      {"32 bytes", proto::Bytes(valid.begin(), valid.end() - 1), "invalid length"},
      {"34 bytes",
       [&] {
         auto m = valid;
         m.push_back(0);
         return m;
       }(),
       "invalid length"},
      {"side byte B", side_b, "bad side"},
      {"neutral element", side_a_message({1}), "corrupt message"},
      {"point of order two", side_a_message(element(order_two)), "corrupt message"},
      {"outside the prime-order group", side_a_message(torsioned), "corrupt message"},
      {"y not reduced", side_a_message([] {
         // The bytes ed ff ... ff 7f are 2^255 - 19 in little-endian, the field prime itself, so
         // this is y = 0 in a second, unreduced spelling.
         spake2::Element e;
         e.fill(0xff);
         e[0] = 0xed;
         e[31] = 0x7f;
         return e;
       }()),
       "corrupt message"},
      {"exactly w*M", side_a_message(w_m), "corrupt message"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto response = spake_respond(ceremony_context(), password, row.msg);
    ASSERT_FALSE(response.has_value());
    ASSERT_EQ(response.error().kind(), PairingCryptoError::Kind::Spake);
    EXPECT_EQ(response.error().to_string(), std::string("SPAKE2 handshake failed: ") + row.text);
  }
}

}  // namespace
}  // namespace zor::net::pairing
