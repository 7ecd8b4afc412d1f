// Whole ceremonies over loopback QUIC against joiners that break the sequence: what the
// accepting side sends back (if anything), what it returns and what the limiter records.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "support/ceremony_fixture.h"
#include "zor/testkit/test_joiner.h"
#include "zor/net/pairing/ceremony.h"
#include "zor/net/pairing/ratelimit.h"

namespace zor::net::pairing {
namespace {

using testing::CeremonyRun;
using testing::CeremonyTest;
using testkit::frame_of;
using testkit::JoinerScript;
using testing::kNow;

// What the limiter holds for "home" afterwards.
enum class Limiter { Untouched, Failure, Success };

// Reads the "home" entry back as one of three outcomes. No entry means the ceremony ended before
// the limiter was asked about the subnet. An entry still marked as running matches neither
// accepted value, so it fails the expectation below.
Limiter limiter_state(const PairRateLimiter& limiter) {
  const PairRateEntry* entry = limiter.entry("home");
  if (entry == nullptr) return Limiter::Untouched;
  // A success keeps the entry but resets it to its default value, which tells it apart from a
  // subnet that has none.
  if (*entry == PairRateEntry{}) return Limiter::Success;
  // One failure at kNow locks the subnet until kNow + 1 with a count of 1. ASSERT_EQ cannot be
  // used in a function that returns a value, so a mismatch marks the test failed and still returns
  // Failure.
  EXPECT_EQ(*entry, (PairRateEntry{std::nullopt, kNow + 1, 1}));
  return Limiter::Failure;
}

// How the stream to the joiner ended: finished after what was sent, or dropped without a word.
enum class Ending { Finished, Dropped };

// Builds a Spake1 payload from a side byte and length - 1 bytes of point, so `length` must be at
// least 2. At 33 the point has its full 32 bytes, a 1 followed by zeros; at 32 it is one byte
// short and the length is what gets rejected.
proto::Bytes spake1_of(std::uint8_t side, std::size_t length) {
  proto::Bytes msg(length, 0);
  msg[0] = side;
  msg[1] = 1;  // with zeros: the neutral element, which has small order
  return testkit::encode_spake1(msg);
}

TEST_F(CeremonyTest, JoinerBreakingTheSequence) {
  struct Case {
    const char* name;
    void (*adjust)(JoinerScript&);
    const char* joiner_sees;
    Ending ending;
    const char* result;
    Limiter limiter;
  };
  // The cases follow the order of the ceremony. A fault in the first frame leaves the limiter
  // untouched, since no subnet has been accepted yet; once Announce has gone out, a fault counts
  // as a failed attempt.
  const Case cases[] = {
      {"first frame of length 0",
       [](JoinerScript& s) {
         // These four bytes are a bare length prefix, written without frame_of, so the length
         // itself is what gets rejected.
         s.first_frame = proto::Bytes{0, 0, 0, 0};
       },
       "", Ending::Dropped, "pairing wire protocol error: frame length 0 out of range",
       Limiter::Untouched},
      {"first frame with an unknown tag",
       [](JoinerScript& s) { s.first_frame = frame_of(proto::Bytes{9}); }, "", Ending::Dropped,
       "pairing wire protocol error: unknown frame tag 9", Limiter::Untouched},
      {"Hello cut short",
       [](JoinerScript& s) {
         // The byte is removed before framing, so the prefix matches the shortened payload and the
         // decoding fails, not the read from the stream.
         proto::Bytes hello = testkit::encode_hello(s.subnet, s.step);
         hello.pop_back();
         s.first_frame = frame_of(hello);
       },
       "", Ending::Dropped, "pairing wire protocol error: frame truncated", Limiter::Untouched},
      {"Abort in place of Hello",
       [](JoinerScript& s) { s.first_frame = frame_of(encode_abort(1, 0)); }, "", Ending::Dropped,
       "pairing wire protocol error: expected Hello, got Abort", Limiter::Untouched},
      {"Confirm in place of Hello",
       [](JoinerScript& s) { s.first_frame = frame_of(testkit::encode_confirm(WireTag{})); }, "",
       Ending::Dropped, "pairing wire protocol error: expected Hello, got Confirm",
       Limiter::Untouched},
      {"Hello with bytes after its intro",
       [](JoinerScript& s) {
         // The intro is encoded here so that the two extra bytes land after it, not where an intro
         // would begin. They are framed with the rest, and the ceremony still succeeds.
         proto::Bytes hello = testkit::encode_hello(s.subnet, s.step, s.intro);
         hello.insert(hello.end(), {0xde, 0xad});
         s.first_frame = frame_of(hello);
       },
       "Announce Spake2 Done(true) Seed", Ending::Finished, "ok", Limiter::Success},
      {"Spake1 of 32 bytes",
       [](JoinerScript& s) { s.spake1 = testkit::SendPayload{spake1_of(0x41, 32)}; },
       "Announce Abort(5,0)", Ending::Finished, "SPAKE2 handshake failed: invalid length",
       Limiter::Failure},
      {"Spake1 with the responder's side byte",
       [](JoinerScript& s) { s.spake1 = testkit::SendPayload{spake1_of(0x42, 33)}; },
       "Announce Abort(5,0)", Ending::Finished, "SPAKE2 handshake failed: bad side",
       Limiter::Failure},
      {"Spake1 with a small-order point",
       [](JoinerScript& s) { s.spake1 = testkit::SendPayload{spake1_of(0x41, 33)}; },
       "Announce Abort(5,0)", Ending::Finished, "SPAKE2 handshake failed: corrupt message",
       Limiter::Failure},
      {"Abort in place of Spake1",
       [](JoinerScript& s) { s.spake1 = testkit::SendPayload{encode_abort(5, 0)}; }, "Announce",
       Ending::Dropped, "key confirmation failed — pairing aborted", Limiter::Failure},
      {"Confirm in place of Spake1",
       [](JoinerScript& s) { s.spake1 = testkit::SendPayload{testkit::encode_confirm(WireTag{})}; },
       "Announce", Ending::Dropped, "pairing wire protocol error: expected Spake1, got Confirm",
       Limiter::Failure},
      {"stream ended in place of Spake1",
       [](JoinerScript& s) { s.spake1 = testkit::FinishSending{}; }, "Announce", Ending::Dropped,
       "pairing wire io: read len: stream ended early: 0 of 4 bytes", Limiter::Failure},
      {"Abort in place of Confirm",
       [](JoinerScript& s) { s.confirm = testkit::SendPayload{encode_abort(0, 0)}; },
       "Announce Spake2", Ending::Dropped, "key confirmation failed — pairing aborted",
       Limiter::Failure},
      {"Spake1 again in place of Confirm",
       [](JoinerScript& s) { s.confirm = testkit::SendPayload{spake1_of(0x41, 33)}; },
       "Announce Spake2", Ending::Dropped,
       "pairing wire protocol error: expected Confirm, got Spake1", Limiter::Failure},
      {"reflected confirmation tag", [](JoinerScript& s) { s.confirm = testkit::ReflectTag{}; },
       "Announce Spake2 Done(false)", Ending::Finished, "key confirmation failed — pairing aborted",
       Limiter::Failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh limiter, a failure at kNow would keep "home" locked until kNow + 1, and the
    // next case, also run at kNow, would be refused before it reached its own fault.
    limiter_ = PairRateLimiter{};
    JoinerScript script = honest_script("home");
    c.adjust(script);
    const CeremonyRun run = run_ceremony(script);
    EXPECT_EQ(testing::summary(run.joiner.received), c.joiner_sees);
    if (c.ending == Ending::Finished) {
      EXPECT_TRUE(testkit::stream_finished(run.joiner)) << run.joiner.ending;
    } else {
      EXPECT_TRUE(testkit::stream_dropped(run.joiner)) << run.joiner.ending;
    }
    EXPECT_EQ(testing::result_text(run), c.result);
    EXPECT_EQ(limiter_state(limiter_), c.limiter);
  }
}

TEST_F(CeremonyTest, ConnectionClosedBeforeAnyStreamFailsTheAccept) {
  const CeremonyRun run =
      run_ceremony_with([](quic::Connection connection) -> asio::awaitable<testkit::JoinerLog> {
        // Closing before a stream is opened makes accept_bi fail, so no Hello arrives and no
        // subnet is named; that is why the limiter has no entry afterwards.
        connection.close(0, "changed my mind");
        co_return testkit::JoinerLog{};
      });
  // Compares the prefix alone, because the rest of the text comes from the failed accept.
  EXPECT_TRUE(testing::result_text(run).starts_with("pairing wire io: accept_bi: "))
      << testing::result_text(run);
  EXPECT_EQ(limiter_state(limiter_), Limiter::Untouched);
}

}  // namespace
}  // namespace zor::net::pairing
