// Whole ceremonies over loopback QUIC between accept_pairing and a joiner that plays by the
// rules: success, the step window, a wrong code, subnets not held, the limiter's refusals, a
// stored seed that cannot be used, a roster too large for one frame and a dropped ceremony.
#include "zor/net/pairing/ceremony.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>

#include "pairing/ceremony_internal.h"
#include "support/ceremony_fixture.h"
#include "zor/testkit/test_joiner.h"
#include "zor/net/pairing/frame_io.h"
#include "zor/net/pairing/totp.h"

namespace zor::net::pairing {
namespace {

using testing::CeremonyRun;
using testing::CeremonyTest;
using testkit::JoinerScript;
using testing::kHomeEpoch;
using testing::kNow;

constexpr std::string_view kSuccess = "Announce Spake2 Done(true) Seed";

// None for a subnet the limiter never saw.
std::optional<PairRateEntry> entry_of(const PairRateLimiter& limiter, std::string_view subnet) {
  const PairRateEntry* entry = limiter.entry(subnet);
  return entry == nullptr ? std::nullopt : std::optional<PairRateEntry>(*entry);
}

// The entry after one failed ceremony that started at kNow.
const PairRateEntry kOneFailure{std::nullopt, kNow + 1, 1};

// A member of "crowd" that makes a Seed payload of `payload` bytes on its own, by its label.
store::RosterEntry member_for_seed_of(std::size_t payload) {
  store::RosterEntry member;
  member.subnet = "crowd";
  member.pubkey_hex = std::string(64, 'b');
  member.last_seen = "1";
  // Tag, seed, epoch, two counts and the member's fixed fields take 130 bytes.
  member.label = std::string(payload - 130, 'x');
  return member;
}

TEST_F(CeremonyTest, SuccessDeliversSeedEpochAndRosterInSevenFrames) {
  const CeremonyRun run = run_ceremony(honest_script("home"));

  ASSERT_EQ(testing::result_text(run), "ok");
  EXPECT_EQ(**run.result,
            (PairingOutcome{joiner_id_hex(), "home", JoinerIntro{"joiner-box", "machine-42"}}));

  // The joiner wrote Hello, Spake1 and Confirm; it read these four, then the end of the stream.
  ASSERT_EQ(testing::summary(run.joiner.received), kSuccess);
  EXPECT_TRUE(testkit::stream_finished(run.joiner)) << run.joiner.ending;
  EXPECT_EQ(run.joiner.responder_tag_ok, true);
  EXPECT_EQ(run.joiner.received[0].get_if<PairMessage::Announce>()->epoch, kHomeEpoch);
  const auto& seed = *run.joiner.received[3].get_if<PairMessage::Seed>();
  EXPECT_EQ(seed.seed, seed_of("home"));
  EXPECT_EQ(seed.epoch, kHomeEpoch);
  // Only the home subnet's lists, in store order, and without their subnet on the wire.
  const store::RosterStore home = roster_.for_subnet("home");
  ASSERT_EQ(home.members.size(), 2u);
  EXPECT_TRUE(testing::same_entries(seed.members, testing::without_subnet(home.members)));
  EXPECT_TRUE(testing::same_tombstones(seed.tombstones, testing::without_subnet(home.tombstones)));

  EXPECT_EQ(entry_of(limiter_, "home"), (PairRateEntry{}));
}

TEST_F(CeremonyTest, JoinerWithoutIntroIntoSubnetWithEmptyRoster) {
  JoinerScript script = honest_script("quiet");
  script.intro.reset();
  const CeremonyRun run = run_ceremony(script);

  ASSERT_EQ(testing::result_text(run), "ok");
  EXPECT_EQ(**run.result, (PairingOutcome{joiner_id_hex(), "quiet", std::nullopt}));
  ASSERT_EQ(testing::summary(run.joiner.received), kSuccess);
  const auto& seed = *run.joiner.received[3].get_if<PairMessage::Seed>();
  EXPECT_EQ(seed.epoch, 2u);
  EXPECT_TRUE(seed.members.empty());
  EXPECT_TRUE(seed.tombstones.empty());
}

// The joiner's step against ours, and a stored seed that cannot be used: the step is judged
// first, and both refusals count as failed ceremonies.
TEST_F(CeremonyTest, StepWindowAndStoredSeed) {
  struct Case {
    const char* name;
    const char* subnet;
    std::int64_t step_offset;
    std::string_view joiner_sees;
    const char* result;
    PairRateEntry limiter_after;
  };
  const Case cases[] = {
      {"one step behind", "home", -1, kSuccess, "ok", PairRateEntry{}},
      {"same step", "home", 0, kSuccess, "ok", PairRateEntry{}},
      {"one step ahead", "home", 1, kSuccess, "ok", PairRateEntry{}},
      {"two steps behind", "home", -2, "Abort(3,0)",
       "pairing rejected: TOTP step outside the ±1 window", kOneFailure},
      {"two steps ahead", "home", 2, "Abort(3,0)",
       "pairing rejected: TOTP step outside the ±1 window", kOneFailure},
      {"malformed stored seed", "broken", 0, "Abort(5,0)",
       "pairing wire protocol error: stored seed is malformed", kOneFailure},
      {"malformed stored seed, step outside", "broken", 2, "Abort(3,0)",
       "pairing rejected: TOTP step outside the ±1 window", kOneFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    limiter_ = PairRateLimiter{};
    const CeremonyRun run = run_ceremony(honest_script(c.subnet, c.step_offset));
    EXPECT_EQ(testing::summary(run.joiner.received), c.joiner_sees);
    EXPECT_TRUE(testkit::stream_finished(run.joiner)) << run.joiner.ending;
    EXPECT_EQ(testing::result_text(run), c.result);
    EXPECT_EQ(entry_of(limiter_, c.subnet), c.limiter_after);
  }
}

TEST_F(CeremonyTest, WrongCodeGetsDoneFalseAndStartsTheBackOff) {
  JoinerScript wrong = honest_script("home");
  wrong.password = wrong.password == "000000" ? "000001" : "000000";
  const CeremonyRun run = run_ceremony(wrong);

  EXPECT_EQ(run.joiner.responder_tag_ok, false);
  EXPECT_EQ(testing::summary(run.joiner.received), "Announce Spake2 Done(false)");
  EXPECT_TRUE(testkit::stream_finished(run.joiner)) << run.joiner.ending;
  EXPECT_EQ(testing::result_text(run), "key confirmation failed — pairing aborted");
  EXPECT_EQ(entry_of(limiter_, "home"), kOneFailure);

  // Within the same second even the right code is turned away, and the joiner reads the wait.
  const CeremonyRun again = run_ceremony(honest_script("home"));
  EXPECT_EQ(testing::summary(again.joiner.received), "Abort(2,1)");
  EXPECT_EQ(testing::result_text(again), "pairing refused: pairing rate-limited — retry in 1s");

  const CeremonyRun later = run_ceremony(honest_script("home"), kNow + 1);
  EXPECT_EQ(testing::result_text(later), "ok");
  EXPECT_EQ(entry_of(limiter_, "home"), (PairRateEntry{}));
}

TEST_F(CeremonyTest, SubnetNotHeldIsRefusedWithoutTouchingTheLimiter) {
  for (const char* name : {"work", "Home", "HOME", "home ", "elsewhere"}) {
    SCOPED_TRACE(name);
    JoinerScript script = honest_script("home");
    script.subnet = name;
    const CeremonyRun run = run_ceremony(script);
    EXPECT_EQ(testing::summary(run.joiner.received), "Abort(4,0)");
    EXPECT_TRUE(testkit::stream_finished(run.joiner)) << run.joiner.ending;
    EXPECT_EQ(testing::result_text(run), std::string("pairing rejected: unknown subnet ") + name);
    EXPECT_EQ(entry_of(limiter_, name), std::nullopt);
    EXPECT_EQ(entry_of(limiter_, "home"), std::nullopt);
  }
}

TEST_F(CeremonyTest, LimiterRefusalsAreAnnouncedAndChangeNothing) {
  struct Case {
    const char* name;
    // Brings the home entry into the state under test.
    void (*arrange)(PairRateLimiter&);
    const char* joiner_sees;
    const char* result;
  };
  const Case cases[] = {
      {"a ceremony is running", [](PairRateLimiter& l) { (void)l.check("home", kNow - 10); },
       "Abort(1,0)", "pairing refused: a pairing ceremony is already active for this subnet"},
      {"back-off with 8 s to go",
       [](PairRateLimiter& l) {
         // Four failures, each as soon as the previous lock allowed: locked until kNow + 8.
         for (std::uint64_t at : {kNow - 7, kNow - 6, kNow - 4, kNow}) {
           (void)l.check("home", at);
           l.record_failure("home", at);
         }
       },
       "Abort(2,8)", "pairing refused: pairing rate-limited — retry in 8s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    limiter_ = PairRateLimiter{};
    c.arrange(limiter_);
    const std::optional<PairRateEntry> before = entry_of(limiter_, "home");
    const CeremonyRun run = run_ceremony(honest_script("home"));
    EXPECT_EQ(testing::summary(run.joiner.received), c.joiner_sees);
    EXPECT_TRUE(testkit::stream_finished(run.joiner)) << run.joiner.ending;
    EXPECT_EQ(testing::result_text(run), c.result);
    EXPECT_EQ(entry_of(limiter_, "home"), before);
  }
}

// A Seed must fit one frame. One that would not is refused in place of Done(true), so the joiner
// never takes the ceremony for a success it cannot complete.
TEST_F(CeremonyTest, RosterTooLargeForOneFrameIsRefusedInPlaceOfDone) {
  struct Case {
    const char* name;
    std::size_t seed_payload;
    const char* joiner_sees;
    const char* result;
    PairRateEntry limiter_after;
  };
  const Case cases[] = {
      {"largest that fits", PAIR_FRAME_MAX, "Announce Spake2 Done(true) Seed", "ok",
       PairRateEntry{}},
      {"one byte more", PAIR_FRAME_MAX + 1, "Announce Spake2 Abort(5,0)",
       "pairing wire protocol error: frame length 65537 out of range", kOneFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    limiter_ = PairRateLimiter{};
    const store::RosterEntry member = member_for_seed_of(c.seed_payload);
    roster_.members.push_back(member);
    ASSERT_EQ(encode_seed(seed_of("crowd"), 1, {member}, {}).size(), c.seed_payload);

    const CeremonyRun run = run_ceremony(honest_script("crowd"));
    roster_.members.pop_back();
    EXPECT_EQ(testing::summary(run.joiner.received), c.joiner_sees);
    EXPECT_TRUE(testkit::stream_finished(run.joiner)) << run.joiner.ending;
    EXPECT_EQ(testing::result_text(run), c.result);
    EXPECT_EQ(entry_of(limiter_, "crowd"), c.limiter_after);
  }
}

// A caller that gives up on a ceremony (the pair host's time limit) cancels it; no record call is
// made, so the limiter keeps the subnet running until it takes the ceremony as abandoned.
TEST_F(CeremonyTest, DroppedCeremonyLeavesTheSubnetRunning) {
  using namespace asio::experimental::awaitable_operators;
  JoinerScript script = honest_script("home");
  std::optional<std::uint64_t> announced;
  bool ceremony_finished = false;
  runtime_.run([&]() -> asio::awaitable<void> {
    auto dialed = co_await joiner_endpoint()->connect(
        testing::peer_address_of(*acceptor_endpoint()), std::string(testing::kPairAlpn));
    CO_ASSERT_OK(dialed);
    auto accepted = co_await acceptor_endpoint()->accept();
    CO_ASSERT_OK(accepted);
    asio::steady_timer give_up(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());

    auto caller = [&]() -> asio::awaitable<void> {
      std::error_code ec;
      auto first = co_await (accept_pairing(*accepted, acceptor_key().public_key(), subnets_,
                                            roster_, limiter_, kNow) ||
                             give_up.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
      ceremony_finished = first.index() == 0;
    };
    auto joiner = [&]() -> asio::awaitable<void> {
      auto stream = co_await dialed->open_bi();
      CO_ASSERT_OK(stream);
      auto hello = testkit::frame_of(testkit::encode_hello(script.subnet, script.step));
      CO_ASSERT_OK(co_await stream->send.write_all(hello));
      auto announce = co_await read_pair_frame(stream->recv);
      CO_ASSERT(announce && announce->kind() == PairMessage::Kind::Announce);
      announced = announce->get_if<PairMessage::Announce>()->epoch;
      give_up.cancel();
      // The dropped ceremony's stream goes with it.
      auto after = co_await read_pair_frame(stream->recv);
      CO_ASSERT(!after);
    };
    co_await (caller() && joiner());
  });
  EXPECT_EQ(announced, kHomeEpoch);
  EXPECT_FALSE(ceremony_finished);
  EXPECT_EQ(entry_of(limiter_, "home"), (PairRateEntry{kNow, 0, 0}));

  const CeremonyRun busy = run_ceremony(honest_script("home"), kNow + 59);
  EXPECT_EQ(testing::summary(busy.joiner.received), "Abort(1,0)");
  // From 60 s on the dropped ceremony counts as failed, and its back-off refuses this one.
  const CeremonyRun late = run_ceremony(honest_script("home"), kNow + 60);
  EXPECT_EQ(testing::summary(late.joiner.received), "Abort(2,1)");
  EXPECT_EQ(entry_of(limiter_, "home"), (PairRateEntry{std::nullopt, kNow + 61, 1}));
}

TEST(CeremonyPassword, SixDigitsWithLeadingZeros) {
  // The RFC 4226 key, whose HOTP values are published (counter 0) or easily recomputed.
  SubnetSeed seed;
  const std::string_view key = "12345678901234567890";
  std::copy(key.begin(), key.end(), seed.begin());
  EXPECT_EQ(ceremony_password(seed, 0), "755224");
  EXPECT_EQ(ceremony_password(seed, 36), "003784");
  EXPECT_EQ(ceremony_password(seed, 44), "000152");
}

TEST(CeremonyPieces, RemoteIdThatIsNoKeyIsAProtocolError) {
  quic::PublicKeyBytes no_point{};
  no_point[0] = 2;  // y = 2 has no x on the curve
  auto key = dialer_key_of(no_point);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().to_string(),
            "pairing wire protocol error: invalid remote id: invalid ed25519 public key");

  const proto::NodePublicKey joiner = testing::test_node_key(0xb2).public_key();
  ASSERT_TRUE(dialer_key_of(joiner.to_bytes()).has_value());
  EXPECT_EQ(pairing_outcome(joiner, "home", std::nullopt).joiner_id_hex, joiner.to_hex());
}

}  // namespace
}  // namespace zor::net::pairing
