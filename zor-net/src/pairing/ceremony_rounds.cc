// The rounds after admission: step and seed checks, Announce, the SPAKE2 round trip and the
// verdict, which is Done(true) with the seed, or Done(false).
#include <string>
#include <string_view>
#include <utility>

#include "pairing/ceremony_internal.h"
#include "zor/net/pairing/ceremony.h"
#include "zor/net/pairing/frame_io.h"
#include "zor/net/pairing/spake.h"
#include "zor/net/pairing/totp.h"
#include "zor/net/pairing/transcript.h"

namespace zor::net::pairing {
namespace {

using Rounds = std::expected<void, PairError>;

TranscriptContext transcript_of(const CeremonyContext& context) {
  return TranscriptContext{context.subnet, context.epoch, context.step, context.dialer_key,
                           context.acceptor_key};
}

// The joiner's next message, which must be of kind T. A joiner that gives up sends an Abort in
// its place, whatever its reason; that ends the ceremony as a failed confirmation.
template <class T>
asio::awaitable<std::expected<T, PairError>> read_joiner_reply(quic::RecvStream& recv,
                                                               std::string_view expected) {
  auto message = co_await read_pair_frame(recv);
  if (!message) co_return std::unexpected(message.error());
  if (message->kind() == PairMessage::Kind::Abort) {
    co_return std::unexpected(PairError::Crypto{PairingCryptoError::ConfirmFailed{}});
  }
  T* reply = message->template get_if<T>();
  if (reply == nullptr) co_return std::unexpected(unexpected_message(expected, *message));
  co_return std::move(*reply);
}

}  // namespace

asio::awaitable<std::expected<void, PairError>> send_abort(quic::SendStream& send,
                                                           AbortReason reason,
                                                           std::uint64_t value) {
  auto sent =
      co_await write_pair_frame(send, encode_abort(static_cast<std::uint8_t>(reason), value));
  if (sent) send.finish();
  co_return sent;
}

// g++ 12 pairs the inlined global new inside Asio's coroutine-frame allocator with the frame's
// own operator delete and reports a mismatch that is not there (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<void, PairError>> run_acceptor_rounds(quic::SendStream& send,
                                                                    quic::RecvStream& recv,
                                                                    CeremonyContext context) {
  // Each refusal is announced first; an Abort that cannot be written is reported in place of
  // the refusal it announced.
  if (!step_in_window(totp_step(context.now), context.step)) {
    Rounds aborted = co_await send_abort(send, AbortReason::OutsideWindow, 0);
    if (!aborted) co_return aborted;
    co_return std::unexpected(PairError::StepOutsideWindow{});
  }
  if (!context.seed) {
    Rounds aborted = co_await send_abort(send, AbortReason::CeremonyFailed, 0);
    if (!aborted) co_return aborted;
    co_return std::unexpected(PairError::Protocol{"stored seed is malformed"});
  }
  Rounds sent = co_await write_pair_frame(send, encode_announce(context.epoch));
  if (!sent) co_return sent;

  // While Announce travels and the joiner works out Spake1, side B does all that the password
  // allows. The code is the one for the joiner's step, not ours: the window check above
  // already bounded it.
  SpakeResponder responder(transcript_of(context), ceremony_password(*context.seed, context.step));

  auto spake1 = co_await read_joiner_reply<PairMessage::Spake1>(recv, "Spake1");
  if (!spake1) co_return std::unexpected(spake1.error());
  auto response = std::move(responder).respond(spake1->msg);
  if (!response) {
    Rounds aborted = co_await send_abort(send, AbortReason::CeremonyFailed, 0);
    if (!aborted) co_return aborted;
    co_return std::unexpected(PairError::Crypto{response.error()});
  }
  sent = co_await write_pair_frame(send,
                                   encode_spake2(response->responder_msg, response->responder_tag));
  if (!sent) co_return sent;

  // Encoded while the joiner confirms; sent only once its confirmation checks out.
  proto::Bytes seed_message =
      encode_seed(*context.seed, context.epoch, context.members, context.tombstones);

  auto confirm = co_await read_joiner_reply<PairMessage::Confirm>(recv, "Confirm");
  if (!confirm) co_return std::unexpected(confirm.error());
  auto confirmed = verify_initiator_confirm(std::move(response->state), confirm->tag);
  if (!confirmed) {
    sent = co_await write_pair_frame(send, encode_done(false));
    if (!sent) co_return sent;
    send.finish();
    co_return std::unexpected(PairError::Crypto{confirmed.error()});
  }

  // A roster too large for one frame cannot be delivered: refuse before Done(true), so the
  // joiner never takes the ceremony for a success without its seed.
  if (std::optional<PairError> too_large = check_frame_length(seed_message.size())) {
    Rounds aborted = co_await send_abort(send, AbortReason::CeremonyFailed, 0);
    if (!aborted) co_return aborted;
    co_return std::unexpected(std::move(*too_large));
  }
  sent = co_await write_pair_frame(send, encode_done(true));
  if (!sent) co_return sent;
  sent = co_await write_pair_frame(send, std::move(seed_message));
  if (!sent) co_return sent;
  send.finish();
  co_return Rounds{};
}
#pragma GCC diagnostic pop

std::string ceremony_password(const SubnetSeed& seed, std::uint64_t step) {
  std::uint32_t code = hotp(seed, step, 6);
  std::string digits(6, '0');
  for (auto digit = digits.rbegin(); digit != digits.rend() && code != 0; ++digit, code /= 10) {
    *digit = static_cast<char>('0' + code % 10);
  }
  return digits;
}

PairingOutcome pairing_outcome(const proto::NodePublicKey& dialer_key, std::string subnet,
                               std::optional<JoinerIntro> intro) {
  return PairingOutcome{dialer_key.to_hex(), std::move(subnet), std::move(intro)};
}

}  // namespace zor::net::pairing
