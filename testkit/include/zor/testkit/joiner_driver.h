// Plays the joiner's whole side of a ceremony over any pair of stream halves: Hello, then
// Spake1 after Announce, then Confirm after a Spake2 whose tag checks out, then Done and Seed.
//
//   JoinerPlan plan{"home", step, std::nullopt, "042137", joiner_key, acceptor_key};
//   JoinerResult result = co_await run_test_joiner(send, recv, plan);
//   if (result.seed) ... the ceremony succeeded
//
// Stops at the first Abort, read or write failure, unexpected message or bad responder tag, and
// says so in the result; it never finishes its sending half (the caller decides when to).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "zor/testkit/test_joiner.h"
#include "zor/net/pairing/frame_io.h"
#include "zor/net/pairing/pair_error.h"
#include "zor/net/pairing/transcript.h"
#include "zor/net/pairing/wire.h"
#include "zor/proto/identity.h"

namespace zor::testkit {

namespace pairing = ::zor::net::pairing;

struct JoinerPlan {
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<pairing::JoinerIntro> intro;
  std::string password;
  proto::NodePublicKey joiner_key;
  proto::NodePublicKey acceptor_key;
  // Send a Confirm (made with the joiner's own key) even when the responder's tag is wrong, as a
  // joiner with the wrong code that does not check would.
  bool confirm_despite_bad_tag = false;
};

struct JoinerResult {
  std::optional<std::uint64_t> announced_epoch;
  std::optional<pairing::PairMessage::Abort> abort;  // the Abort that ended the ceremony
  std::optional<bool> done_ok;
  std::optional<pairing::PairMessage::Seed> seed;
  std::optional<pairing::PairError> error;  // how the joiner's side failed, if it did
};

// g++ 12 at -O2 misreads Asio's coroutine-frame allocator here (an inlined aligned new paired
// with the frame's own operator delete) as a mismatched new/delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <pairing::PairSendStream Send, pairing::PairRecvStream Recv>
asio::awaitable<JoinerResult> run_test_joiner(Send& send, Recv& recv, JoinerPlan plan) {
  using pairing::PairMessage;
  JoinerResult result;
  auto fail = [&result](pairing::PairError error) {
    result.error = std::move(error);
    return std::move(result);
  };

  auto sent =
      co_await pairing::write_pair_frame(send, encode_hello(plan.subnet, plan.step, plan.intro));
  if (!sent) co_return fail(sent.error());

  auto first = co_await pairing::read_pair_frame(recv);
  if (!first) co_return fail(first.error());
  if (const auto* abort = first->template get_if<PairMessage::Abort>()) {
    result.abort = *abort;
    co_return result;
  }
  const auto* announce = first->template get_if<PairMessage::Announce>();
  if (announce == nullptr) co_return fail(pairing::unexpected_message("Announce", *first));
  result.announced_epoch = announce->epoch;

  TestJoiner joiner(pairing::TranscriptContext{plan.subnet, announce->epoch, plan.step,
                                               plan.joiner_key, plan.acceptor_key},
                    plan.password);
  sent = co_await pairing::write_pair_frame(send, encode_spake1(joiner.spake1_msg()));
  if (!sent) co_return fail(sent.error());

  auto second = co_await pairing::read_pair_frame(recv);
  if (!second) co_return fail(second.error());
  if (const auto* abort = second->template get_if<PairMessage::Abort>()) {
    result.abort = *abort;
    co_return result;
  }
  const auto* spake2 = second->template get_if<PairMessage::Spake2>();
  if (spake2 == nullptr) co_return fail(pairing::unexpected_message("Spake2", *second));
  auto tag = joiner.answer_spake2(spake2->msg, spake2->tag);
  if (!tag) {
    if (!plan.confirm_despite_bad_tag) co_return fail(pairing::PairError::Crypto{tag.error()});
    tag = joiner.initiator_tag_anyway(spake2->msg);
    if (!tag) co_return fail(pairing::PairError::Crypto{tag.error()});
  }
  sent = co_await pairing::write_pair_frame(send, encode_confirm(*tag));
  if (!sent) co_return fail(sent.error());

  auto third = co_await pairing::read_pair_frame(recv);
  if (!third) co_return fail(third.error());
  const auto* done = third->template get_if<PairMessage::Done>();
  if (done == nullptr) co_return fail(pairing::unexpected_message("Done", *third));
  result.done_ok = done->ok;
  if (!done->ok) co_return result;

  auto fourth = co_await pairing::read_pair_frame(recv);
  if (!fourth) co_return fail(fourth.error());
  auto* seed = fourth->template get_if<PairMessage::Seed>();
  if (seed == nullptr) co_return fail(pairing::unexpected_message("Seed", *fourth));
  result.seed = std::move(*seed);
  co_return result;
}
#pragma GCC diagnostic pop

}  // namespace zor::testkit
