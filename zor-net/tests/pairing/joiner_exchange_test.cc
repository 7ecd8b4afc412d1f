// The test joiner against a minimal scripted responder made of the wire codec and the SPAKE2
// responder, over in-memory pipes: the full message exchange of a ceremony, both ways.
#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>

#include "zor/testkit/joiner_driver.h"
#include "support/memory_pipe.h"
#include "zor/net/pairing/frame_io.h"
#include "zor/net/pairing/spake.h"
#include "zor/net/pairing/wire.h"

namespace zor::net::pairing {
namespace {

using testkit::JoinerPlan;
using testkit::JoinerResult;
using testing::MemoryPipeReader;
using testing::MemoryPipeWriter;

// Makes a repeatable key from a secret of 32 equal bytes. The joiner's plan and the responder's
// transcript both use fills 1 and 2 in the same order, so the two sides hold matching keys without
// exchanging them.
proto::NodePublicKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> secret;
  secret.fill(fill);
  return proto::NodeKey::from_secret_bytes(secret).public_key();
}

// Steers the responder: the password it holds, and optionally a reason code with which it aborts
// in place of the announce.
struct Script {
  std::string password = "042137";
  std::optional<std::uint8_t> abort_after_hello;
};

// What the responder saw. The hello stays empty if the first read failed; the error stays empty
// after a full run and also after a scripted abort.
struct ResponderView {
  std::optional<PairMessage::Hello> hello;
  std::optional<PairError> error;
};

constexpr std::uint64_t kEpoch = 11;

proto::Bytes seed_payload() {
  SubnetSeed seed;
  seed.fill(0x5e);
  // The member's epoch and the seed's epoch are both the announced one, and the success test looks
  // for this single member, "aa", on the joiner's side.
  return encode_seed(seed, kEpoch, {{"aa", "home", "l", "m", std::nullopt, "1", kEpoch}}, {});
}

// Plays the accepting side in a fixed order: read hello, send announce, read the first SPAKE2
// message, send the reply with its tag, read the confirm, send done, send the seed. A failed read
// or a failed SPAKE2 step is stored in the view and ends the run there.
asio::awaitable<ResponderView> respond(MemoryPipeWriter& send, MemoryPipeReader& recv,
                                       Script script) {
  ResponderView view;
  auto hello = co_await read_pair_frame(recv);
  if (!hello) {
    view.error = hello.error();
    co_return view;
  }
  view.hello = *hello->get_if<PairMessage::Hello>();
  if (script.abort_after_hello) {
    co_await write_pair_frame(send, encode_abort(*script.abort_after_hello, 0));
    co_return view;
  }
  co_await write_pair_frame(send, encode_announce(kEpoch));
  auto spake1 = co_await read_pair_frame(recv);
  if (!spake1) {
    view.error = spake1.error();
    co_return view;
  }
  // Subnet and step are taken from the joiner's hello, while the epoch is the one just announced.
  // Both sides have to build the same context, or key confirmation fails even with equal
  // passwords.
  TranscriptContext ctx{view.hello->subnet, kEpoch, view.hello->step, key_from(1), key_from(2)};
  auto response =
      spake_respond(std::move(ctx), script.password, spake1->get_if<PairMessage::Spake1>()->msg);
  if (!response) {
    view.error = PairError::Crypto{response.error()};
    co_return view;
  }
  co_await write_pair_frame(send, encode_spake2(response->responder_msg, response->responder_tag));
  auto confirm = co_await read_pair_frame(recv);
  if (!confirm) {
    view.error = confirm.error();
    co_return view;
  }
  auto confirmed = verify_initiator_confirm(std::move(response->state),
                                            confirm->get_if<PairMessage::Confirm>()->tag);
  // Done goes out before the result is examined, so a joiner with a bad confirm is told false. The
  // seed follows only after a confirm that verified.
  co_await write_pair_frame(send, encode_done(confirmed.has_value()));
  if (!confirmed) {
    view.error = PairError::Crypto{confirmed.error()};
    co_return view;
  }
  co_await write_pair_frame(send, seed_payload());
  co_return view;
}

struct Outcome {
  JoinerResult joiner;
  ResponderView responder;
};

// Runs both sides to completion; each finishes its sending half when it is done, as a dropped
// QUIC stream would, so the other side's pending read ends.
Outcome run_ceremony(JoinerPlan plan, Script script) {
  asio::io_context context;
  auto [to_acceptor, acceptor_in] = testing::make_memory_pipe(context.get_executor());
  auto [to_joiner, joiner_in] = testing::make_memory_pipe(context.get_executor());
  Outcome outcome;
  // Asio hands an exception that escapes a coroutine to this handler. Rethrowing it makes
  // context.run() throw, so the test fails instead of judging a half-filled outcome.
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        outcome.joiner = co_await testkit::run_test_joiner(to_acceptor, joiner_in, plan);
        to_acceptor.finish();
      },
      rethrow);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        outcome.responder = co_await respond(to_joiner, acceptor_in, script);
        to_joiner.finish();
      },
      rethrow);
  // Returns once both coroutines have ended, which is why they may hold references to the pipes,
  // the plan and the outcome in this frame.
  context.run();
  return outcome;
}

JoinerPlan plan_with(std::string password) {
  return JoinerPlan{"home",      57,         JoinerIntro{"box", "m-1"}, std::move(password),
                    key_from(1), key_from(2)};
}

TEST(JoinerExchange, SuccessfulCeremonyDeliversTheSeed) {
  const Outcome outcome = run_ceremony(plan_with("042137"), Script{});
  EXPECT_EQ(outcome.responder.error, std::nullopt);
  ASSERT_TRUE(outcome.responder.hello.has_value());
  EXPECT_EQ(outcome.responder.hello->step, 57u);
  EXPECT_EQ(outcome.responder.hello->intro, (JoinerIntro{"box", "m-1"}));

  EXPECT_EQ(outcome.joiner.error, std::nullopt);
  EXPECT_EQ(outcome.joiner.announced_epoch, kEpoch);
  EXPECT_EQ(outcome.joiner.done_ok, true);
  ASSERT_TRUE(outcome.joiner.seed.has_value());
  EXPECT_EQ(outcome.joiner.seed->epoch, kEpoch);
  ASSERT_EQ(outcome.joiner.seed->members.size(), 1u);
  EXPECT_EQ(outcome.joiner.seed->members[0].pubkey_hex, "aa");
}

// The codes differ in the last digit. The joiner checks the responder's tag before it sends its
// confirm, so it stops there and its pipe is finished; the responder, waiting for that confirm,
// sees the stream end at the length.
TEST(JoinerExchange, WrongCodeIsCaughtByTheJoinerFirst) {
  const Outcome outcome = run_ceremony(plan_with("042138"), Script{});
  ASSERT_TRUE(outcome.joiner.error.has_value());
  EXPECT_EQ(outcome.joiner.error->to_string(), "key confirmation failed — pairing aborted");
  ASSERT_TRUE(outcome.responder.error.has_value());
  EXPECT_EQ(outcome.responder.error->to_string(), "pairing wire io: read len: stream ended early");
}

TEST(JoinerExchange, WrongConfirmGetsDoneFalseAndNoSeed) {
  JoinerPlan plan = plan_with("042138");
  // Makes the joiner send its confirm even though the responder's tag was wrong. Without it the
  // run would end as in the test above and the responder's own check would not be reached.
  plan.confirm_despite_bad_tag = true;
  const Outcome outcome = run_ceremony(plan, Script{});
  // A refusal by done = false is reported through done_ok, not as an error of the joiner.
  EXPECT_EQ(outcome.joiner.error, std::nullopt);
  EXPECT_EQ(outcome.joiner.done_ok, false);
  EXPECT_FALSE(outcome.joiner.seed.has_value());
  ASSERT_TRUE(outcome.responder.error.has_value());
  EXPECT_EQ(outcome.responder.error->kind(), PairError::Kind::Crypto);
}

TEST(JoinerExchange, AbortEndsTheJoinersSide) {
  // The passwords match, so the abort with reason 4 comes from the script alone. It takes the
  // place of the announce, which is why no epoch is recorded.
  const Outcome outcome = run_ceremony(plan_with("042137"), Script{"042137", 4});
  ASSERT_TRUE(outcome.joiner.abort.has_value());
  EXPECT_EQ(outcome.joiner.abort->reason, 4);
  EXPECT_EQ(outcome.joiner.abort->value, 0u);
  EXPECT_EQ(outcome.joiner.announced_epoch, std::nullopt);
}

}  // namespace
}  // namespace zor::net::pairing
