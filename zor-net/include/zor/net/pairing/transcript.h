// The pairing transcript: who is pairing into which subnet at which epoch and step, bound into
// both SPAKE2 identities and into both key-confirmation tags.
//
//   TranscriptContext ctx{"home", epoch, step, joiner_key, own_key};
//   zor::proto::Bytes id_b = pairing_id(ctx, PairRole::Responder);
//   ConfirmTag tag = confirm_tag(ctx, key, PairRole::Responder, spake1_msg, spake2_msg);
//
// Layouts (lp(x) = x's length as 4 bytes big-endian, then x):
//   pairing_id:  kPairingIdLabel | lp(role name) | lp(subnet) | lp(epoch BE8) | lp(step BE8)
//                | lp(dialer key) | lp(acceptor key)
//   confirm_tag: HMAC-SHA-256(shared key, kConfirmLabel | role name | lp(initiator msg)
//                | lp(responder msg) | lp(subnet) | epoch BE8 | step BE8 | dialer key
//                | acceptor key)
// Both ends of a ceremony must agree on every byte, so the labels are part of the wire protocol.
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "zor/proto/crypto.h"
#include "zor/proto/identity.h"

namespace zor::net::pairing {

// Heads each SPAKE2 identity.
inline constexpr std::string_view kPairingIdLabel = "zor-core/pairing/id/v1";
static_assert(kPairingIdLabel.size() == 22);
// Heads each confirmation tag's input.
inline constexpr std::string_view kConfirmLabel = "zor-core/pairing/confirm/v1";
static_assert(kConfirmLabel.size() == 27);

enum class PairRole : std::uint8_t {
  Initiator = 0,  // the joiner
  Responder = 1,  // the accepting node
};

// "initiator" or "responder": 9 ASCII bytes either way.
std::string_view role_name(PairRole role);

// The facts both sides must agree on, as the accepting node sees them once the joiner's SPAKE2
// message has arrived. Keys enter every encoding as their 32 compressed bytes.
struct TranscriptContext {
  std::string subnet;                 // from the joiner's Hello
  std::uint64_t epoch = 0;            // the epoch the accepting node announced
  std::uint64_t step = 0;             // from the joiner's Hello
  proto::NodePublicKey dialer_key;    // the joiner's endpoint key
  proto::NodePublicKey acceptor_key;  // the accepting node's own endpoint key
};

using ConfirmTag = std::array<std::uint8_t, 32>;

// Appends lp(bytes).
void put_lp(proto::Bytes& out, proto::ByteView bytes);
// Feeds lp(bytes) into the MAC.
void mac_lp(proto::HmacSha256& mac, proto::ByteView bytes);

// The SPAKE2 identity of `role`: 135 bytes plus the subnet name's length. The two roles' ids
// differ only in the role field.
proto::Bytes pairing_id(const TranscriptContext& context, PairRole role);

// The messages enter initiator's first whichever role the tag is for, so the two tags of one
// ceremony differ only by the role name.
ConfirmTag confirm_tag(const TranscriptContext& context, proto::ByteView shared_key, PairRole role,
                       proto::ByteView initiator_msg, proto::ByteView responder_msg);

// Recomputes the tag and compares in constant time; a received value of another length than 32
// is unequal.
bool verify_confirm_tag(const TranscriptContext& context, proto::ByteView shared_key, PairRole role,
                        proto::ByteView initiator_msg, proto::ByteView responder_msg,
                        proto::ByteView received);

}  // namespace zor::net::pairing
