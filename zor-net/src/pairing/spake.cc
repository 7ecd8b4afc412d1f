/*
 * Runs the responder's half of the password handshake. A SpakeResponder prepares side B from the
 * context and the password before the initiator's message is there; respond() then finishes it and
 * returns the reply, the responder's tag and a ResponderState. That state goes to
 * verify_initiator_confirm(), where only a matching initiator tag turns it into a ConfirmedJoiner.
 * The tag is needed because a wrong password does not fail in respond(): it just gives a key that
 * differs from the initiator's.
 */
#include "zor/net/pairing/spake.h"

#include <algorithm>
#include <utility>

#include "pairing/spake2_ed25519.h"

namespace zor::net::pairing {

std::string_view spake2_failure_text(Spake2Failure failure) {
  switch (failure) {
    case Spake2Failure::InvalidLength:
      return "invalid length";
    case Spake2Failure::BadSide:
      return "bad side";
    case Spake2Failure::CorruptMessage:
      return "corrupt message";
  }
  return {};
}

std::string PairingCryptoError::to_string() const {
  switch (kind()) {
    case Kind::ConfirmFailed:
      return "key confirmation failed — pairing aborted";
    case Kind::Spake:
      return "SPAKE2 handshake failed: " + std::string(spake2_failure_text(spake()->failure));
  }
  return {};
}

ResponderState::ResponderState(TranscriptContext context, const SharedKey& shared_key,
                               const SpakeMessage& initiator_msg, const SpakeMessage& responder_msg)
    : context(std::move(context)),
      shared_key(shared_key),
      initiator_msg(initiator_msg),
      responder_msg(responder_msg) {}

// Wipes only this object's copy of the key; a ConfirmedJoiner made from it holds its own.
ResponderState::~ResponderState() { proto::secure_wipe(shared_key); }

proto::ByteView spake_password(std::string_view password) { return proto::as_bytes(password); }

SpakeResponder::SpakeResponder(TranscriptContext context, std::string_view password)
    : context_(std::move(context)) {
  spake2::Scalar y = spake2::random_scalar();
  // The initiator is side A and the responder side B. Swapping the two identities would change the
  // derived key.
  side_b_ = std::make_unique<spake2::SideB>(spake_password(password),
                                            pairing_id(context_, PairRole::Initiator),
                                            pairing_id(context_, PairRole::Responder), y);
  proto::secure_wipe(y);
}

// Defaulted here, where SideB is a complete type, as the unique_ptr needs that to delete it.
SpakeResponder::SpakeResponder(SpakeResponder&&) noexcept = default;
SpakeResponder& SpakeResponder::operator=(SpakeResponder&&) noexcept = default;
SpakeResponder::~SpakeResponder() = default;

std::expected<SpakeResponse, PairingCryptoError> SpakeResponder::respond(
    proto::ByteView initiator_msg) && {
  auto side_b = side_b_->finish(initiator_msg);
  // Dropped on success and failure alike, so a responder answers one message at most and its
  // secrets go early.
  side_b_.reset();
  if (!side_b) return std::unexpected(PairingCryptoError::Spake{side_b.error()});

  SpakeMessage received;
  // Fits because finish() has accepted only a message of exactly this size.
  std::copy(initiator_msg.begin(), initiator_msg.end(), received.begin());
  // Must be computed before context_ is moved into the state below.
  const ConfirmTag tag =
      confirm_tag(context_, side_b->key, PairRole::Responder, received, side_b->message);
  SpakeResponse response{
      ResponderState(std::move(context_), side_b->key, received, side_b->message), side_b->message,
      tag};
  proto::secure_wipe(side_b->key);
  return response;
}

std::expected<SpakeResponse, PairingCryptoError> spake_respond(TranscriptContext context,
                                                               std::string_view password,
                                                               proto::ByteView initiator_msg) {
  return SpakeResponder(std::move(context), password).respond(initiator_msg);
}

std::expected<ConfirmedJoiner, PairingCryptoError> verify_initiator_confirm(
    ResponderState state, proto::ByteView received_tag) {
  // The role name is part of the MAC, so the responder's own tag sent back does not pass as the
  // initiator's.
  if (!verify_confirm_tag(state.context, state.shared_key, PairRole::Initiator, state.initiator_msg,
                          state.responder_msg, received_tag)) {
    return std::unexpected(PairingCryptoError::ConfirmFailed{});
  }
  return ConfirmedJoiner{state.shared_key, state.context.dialer_key};
}

}  // namespace zor::net::pairing
