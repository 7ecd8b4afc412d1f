// The accepting node's side of the password exchange: SPAKE2 side B over the Ed25519 group,
// then the joiner's key confirmation.
//
//   SpakeResponder responder(std::move(ctx), password);  // while the joiner works on Spake1
//   auto response = std::move(responder).respond(spake1.msg);
//   if (!response) return abort(response.error());  // e.g. "SPAKE2 handshake failed: bad side"
//   send(encode_spake2(response->responder_msg, response->responder_tag));
//   auto confirmed = verify_initiator_confirm(std::move(response->state), confirm.tag);
//
// Messages are 33 bytes: the side byte ('A' = 0x41 from the joiner, 'B' = 0x42 from us) and a
// compressed Edwards point. The password maps to a scalar by HKDF-SHA-256 (no salt, info
// "SPAKE2 pw", 48 bytes, big-endian, reduced mod the group order); the blinding points and the
// key derivation are those of the widely used SPAKE2 Ed25519 construction, so any joiner built
// on it interoperates. Each SpakeResponder draws a fresh secret scalar. Pure functions apart from
// that randomness; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "zor/net/pairing/transcript.h"
#include "zor/proto/crypto.h"
#include "zor/proto/identity.h"

namespace zor::net::pairing {

// Why the joiner's SPAKE2 message was refused.
enum class Spake2Failure : std::uint8_t {
  InvalidLength,   // not 33 bytes
  BadSide,         // the first byte is not the initiator's side byte
  CorruptMessage,  // the point is not a usable element of the prime-order group
};

// "invalid length", "bad side" or "corrupt message".
std::string_view spake2_failure_text(Spake2Failure failure);

class PairingCryptoError {
 public:
  enum class Kind { ConfirmFailed, Spake };

  struct ConfirmFailed {
    friend bool operator==(const ConfirmFailed&, const ConfirmFailed&) = default;
  };
  struct Spake {
    Spake2Failure failure = Spake2Failure::InvalidLength;
    friend bool operator==(const Spake&, const Spake&) = default;
  };

  PairingCryptoError(ConfirmFailed v) : value_(v) {}
  PairingCryptoError(Spake v) : value_(v) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The SPAKE2 failure of a Spake error; null for ConfirmFailed.
  const Spake* spake() const { return std::get_if<Spake>(&value_); }

  // "key confirmation failed — pairing aborted" or "SPAKE2 handshake failed: {}".
  std::string to_string() const;

  friend bool operator==(const PairingCryptoError&, const PairingCryptoError&) = default;

 private:
  // Alternatives in the order of Kind, so that the index is the kind.
  std::variant<ConfirmFailed, Spake> value_;
};

using SpakeMessage = std::array<std::uint8_t, 33>;
using SharedKey = std::array<std::uint8_t, 32>;

// What the ceremony keeps between its Spake2 message and the joiner's Confirm. Holds the shared
// key, which every copy wipes when it is destroyed.
struct ResponderState {
  TranscriptContext context;
  SharedKey shared_key{};
  SpakeMessage initiator_msg{};
  SpakeMessage responder_msg{};

  ResponderState(TranscriptContext context, const SharedKey& shared_key,
                 const SpakeMessage& initiator_msg, const SpakeMessage& responder_msg);
  ResponderState(const ResponderState&) = default;
  ResponderState(ResponderState&&) = default;
  ResponderState& operator=(const ResponderState&) = default;
  ResponderState& operator=(ResponderState&&) = default;
  ~ResponderState();
};

struct SpakeResponse {
  ResponderState state;
  SpakeMessage responder_msg;
  ConfirmTag responder_tag;
};

struct ConfirmedJoiner {
  SharedKey shared_key;
  proto::NodePublicKey dialer_key;
};

// The bytes handed to SPAKE2: the text's bytes as they are (6 ASCII digits in a ceremony).
proto::ByteView spake_password(std::string_view password);

namespace spake2 {
class SideB;
}

// Side B made ready before the joiner's message: the password and the identities give all but
// the last multiplication, so that respond() is short. Holds secrets until it responds or is
// destroyed.
class SpakeResponder {
 public:
  SpakeResponder(TranscriptContext context, std::string_view password);
  SpakeResponder(SpakeResponder&&) noexcept;
  SpakeResponder& operator=(SpakeResponder&&) noexcept;
  ~SpakeResponder();

  // As spake_respond; once only.
  std::expected<SpakeResponse, PairingCryptoError> respond(proto::ByteView initiator_msg) &&;

 private:
  TranscriptContext context_;
  std::unique_ptr<spake2::SideB> side_b_;
};

// Runs side B against the joiner's message. Fails only with PairingCryptoError::Spake; a wrong
// password is not noticed here (SPAKE2 yields a key regardless) but by the tags.
std::expected<SpakeResponse, PairingCryptoError> spake_respond(TranscriptContext context,
                                                               std::string_view password,
                                                               proto::ByteView initiator_msg);

// Checks the joiner's tag; fails only with PairingCryptoError::ConfirmFailed. A reflected
// responder tag fails, since the role name differs.
std::expected<ConfirmedJoiner, PairingCryptoError> verify_initiator_confirm(
    ResponderState state, proto::ByteView received_tag);

}  // namespace zor::net::pairing
