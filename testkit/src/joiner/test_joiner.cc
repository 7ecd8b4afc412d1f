#include "zor/testkit/test_joiner.h"

#include <utility>

#include "zor/proto/big_endian.h"

namespace zor::testkit {

using pairing::PairingCryptoError;
using pairing::PairRole;

proto::Bytes encode_hello(std::string_view subnet, std::uint64_t step,
                          const std::optional<pairing::JoinerIntro>& intro) {
  proto::Bytes out{1};
  pairing::put_len_prefixed(out, proto::as_bytes(subnet));
  append_be64(out, step);
  if (intro) {
    pairing::put_len_prefixed(out, proto::as_bytes(intro->label));
    pairing::put_len_prefixed(out, proto::as_bytes(intro->machine_id));
  }
  return out;
}

proto::Bytes encode_spake1(proto::ByteView msg) {
  proto::Bytes out{3};
  pairing::put_len_prefixed(out, msg);
  return out;
}

proto::Bytes encode_confirm(const pairing::WireTag& tag) {
  proto::Bytes out{5};
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

TestJoiner::TestJoiner(pairing::TranscriptContext context, std::string_view password)
    : context_(std::move(context)),
      spake_(pairing::spake_password(password), pairing::pairing_id(context_, PairRole::Initiator),
             pairing::pairing_id(context_, PairRole::Responder)) {}

std::expected<pairing::ConfirmTag, PairingCryptoError> TestJoiner::answer_spake2(
    proto::ByteView responder_msg, proto::ByteView responder_tag) {
  auto key = spake_.finish(responder_msg);
  if (!key) return std::unexpected(PairingCryptoError::Spake{key.error()});
  if (!pairing::verify_confirm_tag(context_, *key, PairRole::Responder, spake1_msg(), responder_msg,
                                   responder_tag)) {
    return std::unexpected(PairingCryptoError::ConfirmFailed{});
  }
  shared_key_ = *key;
  return pairing::confirm_tag(context_, *key, PairRole::Initiator, spake1_msg(), responder_msg);
}

std::expected<pairing::ConfirmTag, PairingCryptoError> TestJoiner::initiator_tag_anyway(
    proto::ByteView responder_msg) const {
  auto key = spake_.finish(responder_msg);
  if (!key) return std::unexpected(PairingCryptoError::Spake{key.error()});
  return pairing::confirm_tag(context_, *key, PairRole::Initiator, spake1_msg(), responder_msg);
}

}  // namespace zor::testkit
