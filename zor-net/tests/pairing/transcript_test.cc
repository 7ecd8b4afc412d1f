/*
 * Pins the exact bytes that both ends of a pairing must agree on: the identity given to the key
 * exchange and the input of the confirmation tag. The expected bytes are put together by hand from
 * labels, lengths and fields, then compared with pairing_id or run through HMAC-SHA-256 and
 * compared with confirm_tag. Any change of order, width or label would stop peers built before and
 * after it from pairing.
 */
#include "zor/net/pairing/transcript.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>

#include "support/hex_bytes.h"

namespace zor::net::pairing {
namespace {

using testing::hex_bytes;

proto::NodePublicKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> secret;
  secret.fill(fill);
  return proto::NodeKey::from_secret_bytes(secret).public_key();
}

TranscriptContext sample_context() {
  // Every byte of the two numbers is different, so a wrong byte order or swapped fields cannot go
  // unnoticed.
  return TranscriptContext{"s", 0x0102030405060708, 0x1112131415161718, key_from(1), key_from(2)};
}

// The bytes are copied before returning because the views may point at temporaries, such as
// hex_bytes results, that die at the end of the caller's full expression.
proto::Bytes concat(std::initializer_list<proto::ByteView> parts) {
  proto::Bytes out;
  for (proto::ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PairingTranscript, LabelsAndRoleNames) {
  EXPECT_EQ(kPairingIdLabel, "zor-core/pairing/id/v1");
  EXPECT_EQ(kConfirmLabel, "zor-core/pairing/confirm/v1");
  EXPECT_EQ(role_name(PairRole::Initiator), "initiator");
  EXPECT_EQ(role_name(PairRole::Responder), "responder");
}

TEST(PairingTranscript, PairingIdLayout) {
  const TranscriptContext ctx = sample_context();
  // After the bare label, each field has a four-byte big-endian length in front, the numbers
  // included. The size is 22 for the label, 13 for the role, 5 for the subnet, 24 for the two
  // numbers and 72 for the two keys, 136 in all.
  const proto::Bytes expected = concat({
      proto::as_bytes(kPairingIdLabel),
      hex_bytes("00000009"),
      proto::as_bytes("responder"),
      hex_bytes("00000001"),
      proto::as_bytes("s"),
      hex_bytes("000000080102030405060708"),
      hex_bytes("000000081112131415161718"),
      hex_bytes("00000020"),
      ctx.dialer_key.to_bytes(),
      hex_bytes("00000020"),
      ctx.acceptor_key.to_bytes(),
  });
  const proto::Bytes id_b = pairing_id(ctx, PairRole::Responder);
  EXPECT_EQ(id_b, expected);
  EXPECT_EQ(id_b.size(), 136u);

  // The two roles' identities differ in the role name's bytes and nowhere else.
  const proto::Bytes id_a = pairing_id(ctx, PairRole::Initiator);
  ASSERT_EQ(id_a.size(), id_b.size());
  for (std::size_t i = 0; i < id_a.size(); ++i) {
    // The role name starts after the 22-byte label and its 4-byte length, at 26, and both names
    // are nine letters long, so it ends before 35.
    const bool in_role_name = i >= 26 && i < 35;
    if (!in_role_name) {
      EXPECT_EQ(id_a[i], id_b[i]) << "byte " << i;
    }
  }
  EXPECT_NE(id_a, id_b);
}

TEST(PairingTranscript, ConfirmTagLayout) {
  const TranscriptContext ctx = sample_context();
  const proto::Bytes key = hex_bytes("000102030405060708090a0b0c0d0e0f");
  const proto::Bytes init_msg(33, 0x41);
  const proto::Bytes resp_msg(33, 0x42);
  for (PairRole role : {PairRole::Initiator, PairRole::Responder}) {
    SCOPED_TRACE(std::string(role_name(role)));
    // Here only the messages and the subnet carry a length (0x21 is 33); the numbers and keys have
    // a fixed width and go in bare, unlike in pairing_id.
    const proto::Bytes input = concat({
        proto::as_bytes(kConfirmLabel),
        proto::as_bytes(role_name(role)),
        hex_bytes("00000021"),
        init_msg,
        hex_bytes("00000021"),
        resp_msg,
        hex_bytes("00000001"),
        proto::as_bytes("s"),
        hex_bytes("0102030405060708"),
        hex_bytes("1112131415161718"),
        ctx.dialer_key.to_bytes(),
        ctx.acceptor_key.to_bytes(),
    });
    EXPECT_EQ(confirm_tag(ctx, key, role, init_msg, resp_msg), proto::hmac_sha256(key, input));
  }
}

TEST(PairingTranscript, VerifyRefusesOtherRoleAndOtherLengths) {
  const TranscriptContext ctx = sample_context();
  const proto::Bytes key(32, 7);
  const proto::Bytes init_msg(33, 1);
  const proto::Bytes resp_msg(33, 2);
  const ConfirmTag tag = confirm_tag(ctx, key, PairRole::Initiator, init_msg, resp_msg);

  EXPECT_TRUE(verify_confirm_tag(ctx, key, PairRole::Initiator, init_msg, resp_msg, tag));
  EXPECT_FALSE(verify_confirm_tag(ctx, key, PairRole::Responder, init_msg, resp_msg, tag));
  // Swapping the messages is a different transcript.
  EXPECT_FALSE(verify_confirm_tag(ctx, key, PairRole::Initiator, resp_msg, init_msg, tag));
  // The first 31 bytes of the right tag must not pass, or a comparison over the shorter length
  // would accept a cut-off tag, even an empty one.
  const proto::ByteView short_tag(tag.data(), 31);
  EXPECT_FALSE(verify_confirm_tag(ctx, key, PairRole::Initiator, init_msg, resp_msg, short_tag));
  proto::Bytes long_tag(tag.begin(), tag.end());
  // All 32 leading bytes are right here, so the extra byte alone must cause the refusal.
  long_tag.push_back(0);
  EXPECT_FALSE(verify_confirm_tag(ctx, key, PairRole::Initiator, init_msg, resp_msg, long_tag));
}

}  // namespace
}  // namespace zor::net::pairing
