/*
 * Turns the facts of a ceremony (subnet, epoch, step and both node keys) into bytes that both
 * sides must produce alike. pairing_id() builds the identity of one role for the key exchange, and
 * confirm_tag() computes a MAC under the shared key over the same facts and both handshake
 * messages. If the sides differ in one of these, their tags do not match. The order and width of
 * the fields are therefore part of the protocol.
 */
#include "zor/net/pairing/transcript.h"

#include "zor/proto/big_endian.h"

namespace zor::net::pairing {

std::string_view role_name(PairRole role) {
  switch (role) {
    case PairRole::Initiator:
      return "initiator";
    case PairRole::Responder:
      return "responder";
  }
  return {};
}

// The 4-byte big-endian length keeps neighbouring fields apart: "lab" becomes 00 00 00 03 6c 61
// 62.
void put_lp(proto::Bytes& out, proto::ByteView bytes) {
  const auto len = be32_bytes(static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void mac_lp(proto::HmacSha256& mac, proto::ByteView bytes) {
  mac.update(be32_bytes(static_cast<std::uint32_t>(bytes.size())));
  mac.update(bytes);
}

proto::Bytes pairing_id(const TranscriptContext& context, PairRole role) {
  proto::Bytes out(kPairingIdLabel.begin(), kPairingIdLabel.end());
  put_lp(out, proto::as_bytes(role_name(role)));
  put_lp(out, proto::as_bytes(context.subnet));
  put_lp(out, be64_bytes(context.epoch));
  put_lp(out, be64_bytes(context.step));
  // Dialer first, then acceptor, whichever role the identity is for; only the role name tells the
  // two identities apart.
  put_lp(out, context.dialer_key.to_bytes());
  put_lp(out, context.acceptor_key.to_bytes());
  return out;
}

ConfirmTag confirm_tag(const TranscriptContext& context, proto::ByteView shared_key, PairRole role,
                       proto::ByteView initiator_msg, proto::ByteView responder_msg) {
  proto::HmacSha256 mac(shared_key);
  mac.update(proto::as_bytes(kConfirmLabel));
  // Goes in without a length, which stays unambiguous because both role names have nine letters.
  mac.update(proto::as_bytes(role_name(role)));
  mac_lp(mac, initiator_msg);
  mac_lp(mac, responder_msg);
  mac_lp(mac, proto::as_bytes(context.subnet));
  mac.update(be64_bytes(context.epoch));
  mac.update(be64_bytes(context.step));
  mac.update(context.dialer_key.to_bytes());
  mac.update(context.acceptor_key.to_bytes());
  return mac.finish();
}

bool verify_confirm_tag(const TranscriptContext& context, proto::ByteView shared_key, PairRole role,
                        proto::ByteView initiator_msg, proto::ByteView responder_msg,
                        proto::ByteView received) {
  const ConfirmTag expected = confirm_tag(context, shared_key, role, initiator_msg, responder_msg);
  return proto::ct_equal(expected, received);
}

}  // namespace zor::net::pairing
