// The joining side of a pairing ceremony, which the node itself never plays: the encoders of
// Hello, Spake1 and Confirm, and the joiner's SPAKE2 side A with its key confirmation.
//
//   TestJoiner joiner(context, "123456");
//   send(encode_spake1(joiner.spake1_msg()));
//   auto tag = joiner.answer_spake2(spake2.msg, spake2.tag);  // checks the responder's tag
//   if (tag) send(encode_confirm(*tag));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "zor/testkit/spake2_initiator.h"
#include "zor/net/pairing/spake.h"
#include "zor/net/pairing/transcript.h"
#include "zor/net/pairing/wire.h"
#include "zor/proto/crypto.h"

namespace zor::testkit {

namespace pairing = ::zor::net::pairing;

proto::Bytes encode_hello(std::string_view subnet, std::uint64_t step,
                          const std::optional<pairing::JoinerIntro>& intro = std::nullopt);
proto::Bytes encode_spake1(proto::ByteView msg);
proto::Bytes encode_confirm(const pairing::WireTag& tag);

class TestJoiner {
 public:
  // The context as the joiner sees it once Announce has arrived (the announced epoch included).
  TestJoiner(pairing::TranscriptContext context, std::string_view password);

  const pairing::SpakeMessage& spake1_msg() const { return spake_.message(); }

  // Finishes SPAKE2, checks the responder's tag and gives the initiator's tag. A bad responder
  // message fails with PairingCryptoError::Spake, a wrong tag with ConfirmFailed.
  std::expected<pairing::ConfirmTag, pairing::PairingCryptoError> answer_spake2(
      proto::ByteView responder_msg, proto::ByteView responder_tag);

  // The initiator's tag made with the joiner's own key, without checking the responder's tag:
  // what a joiner with the wrong code would send if it did not check.
  std::expected<pairing::ConfirmTag, pairing::PairingCryptoError> initiator_tag_anyway(
      proto::ByteView responder_msg) const;

  // The key once answer_spake2 has succeeded.
  const std::optional<pairing::SharedKey>& shared_key() const { return shared_key_; }

 private:
  pairing::TranscriptContext context_;
  Spake2Initiator spake_;
  std::optional<pairing::SharedKey> shared_key_;
};

}  // namespace zor::testkit
