// A real side of the exchange against a peer written by hand on the stream, which sends frames
// of refused lengths, messages of the wrong kind, or a roster phase that goes wrong.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "seedproof/seedproof_codec.h"
#include "seedproof/seedproof_judge.h"
#include "support/quic_loopback.h"
#include "support/seedproof_wire.h"
#include "zor/daemon/seedproof/seed_proof_exchange.h"

namespace zor::daemon {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::mesh::MeshRole;
using net::mesh::Nonce;
using net::mesh::SeedProofMessage;
using testing::bind_node;
using testing::concat;
using testing::connect_pair;
using testing::fixed0_payload;
using testing::fixed1_payload;
using testing::frame_header;
using testing::framed;
using testing::hello_payload;
using testing::IoRunner;
using testing::proofs_payload;
using testing::QuicNode;
using testing::read_raw_frame;
using testing::read_tail;
using testing::split_frames;
using testing::StreamTail;

Bytes seed(std::uint8_t fill) { return Bytes(20, fill); }

// The same nonce has to go into the hand-written hello and into the contexts behind the
// hand-written proofs, or the real side would compute different tags.
const Nonce kRawNonce{7};

// What the real side's callables saw.
struct Seen {
  // The callables take this lock for each record. The tests read the fields without it, after the
  // run has returned.
  std::mutex mutex;
  int checks = 0;
  std::vector<RosterSnapshot> sunk;
  std::vector<SeedPushEntry> adopted;
};

// The recording callables share ownership of the record, so it stays alive as long as they do,
// even after the fixture has moved on to a new one.
HandlerBundle recording_bundle(const std::shared_ptr<Seen>& seen) {
  HandlerBundle bundle;
  // The provider answers with an empty roster, which is enough for the real side to have a roster
  // message to send.
  bundle.roster_provider = share_callable<RosterProvider>(
      [](const StringSet&, const store::Json&) { return RosterSnapshot{}; });
  bundle.roster_sink = share_callable<RosterSink>([seen](RosterSnapshot snapshot) {
    std::lock_guard lock(seen->mutex);
    seen->sunk.push_back(std::move(snapshot));
  });
  // No subnet is ever revoked here, so what the exchange returns depends on the frames and proofs
  // alone.
  bundle.is_revoked = share_callable<RevokedCheck>([seen](const std::string&, const std::string&) {
    std::lock_guard lock(seen->mutex);
    ++seen->checks;
    return RevocationVerdict::NotRevoked;
  });
  bundle.adopt_seed = share_callable<SeedAdopter>(
      [seen](const std::string& subnet, const Bytes& seed, std::uint64_t epoch) {
        std::lock_guard lock(seen->mutex);
        seen->adopted.push_back(SeedPushEntry{subnet, seed, epoch});
      });
  return bundle;
}

class SeedProofRawPeerTest : public ::testing::Test {
 protected:
  // The real side's memberships.
  const std::vector<SubnetMembership> kHome{
      {.name = "home", .seed = seed(1), .previous = std::nullopt, .epoch = 1}};

  // The runner comes first because both nodes are bound to its executor, and it is destroyed after
  // them.
  IoRunner runtime_;
  QuicNode dialer_ = bind_node(runtime_.executor());
  QuicNode acceptor_ = bind_node(runtime_.executor());
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// The hand-written dialer sends `bytes` and then reads whatever the real acceptor still sends.
TEST_F(SeedProofRawPeerTest, AcceptorRefusesABadFirstFrameAndWritesNothing) {
  // This hello would be accepted on its own. Placed behind a frame of length 0, it shows that the
  // acceptor does not skip the bad frame and carry on.
  const Bytes good_hello = framed(hello_payload(kRawNonce, {"home"}));
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"length 0, before a good hello", concat({frame_header(0), good_hello})},
      {"length 65537",
       concat({frame_header(SEEDPROOF_FRAME_MAX + 1), Bytes(SEEDPROOF_FRAME_MAX + 1, 0)})},
      {"proofs in place of the hello", framed(proofs_payload({}))},
      {"fixed message 0 in place of the hello", framed(fixed0_payload())},
      {"fixed message 1 in place of the hello", framed(fixed1_payload())},
      {"a payload that is no message", framed({9, 9, 9})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case keeps the counts of one case out of the next.
    seen_ = std::make_shared<Seen>();
    // The expected result is empty, so the variable starts with a value no exchange returns. If
    // the coroutine gave up early, the leftover set would fail the check.
    std::optional<StringSet> result{StringSet{"not run"}};
    StreamTail tail;
    runtime_.run([&]() -> asio::awaitable<void> {
      auto pair = co_await connect_pair(dialer_, acceptor_);
      CO_ASSERT(pair);
      // The coroutine uses the lambda's captures while it runs, so the lambda is kept in a named
      // variable that lasts until both sides are done. The connection is passed by value and lives
      // in the coroutine itself.
      auto raw_dialer = [&](quic::Connection conn) -> asio::awaitable<void> {
        auto stream = co_await conn.open_bi();
        if (!stream) co_return;
        const auto sent = co_await stream->send.write_all(c.bytes);
        (void)sent;
        tail = co_await read_tail(stream->recv);
      };
      // Calling the coroutine function does not start it. It begins when the combined expression
      // below is awaited.
      auto accepting =
          run_seed_proof(pair->acceptor, acceptor_.key.public_key(), dialer_.key.public_key(),
                         MeshRole::Acceptor, kHome, recording_bundle(seen_), store::Json(nullptr));
      auto dialing = raw_dialer(pair->dialer);
      // Both sides must run at the same time, since each waits for the other's frames. The
      // hand-written side returns nothing, so the combined result is just what the real side
      // returned.
      result = co_await (std::move(accepting) && std::move(dialing));
    });
    EXPECT_EQ(result, std::nullopt);
    // No bytes at all may come back, not even the acceptor's own hello, and the stream must not
    // end with an orderly finish.
    EXPECT_TRUE(tail.bytes.empty());
    EXPECT_FALSE(tail.finished);
    // The refusal comes before any proof is judged, so the revocation check is never asked.
    EXPECT_EQ(seen_->checks, 0);
  }
}

TEST_F(SeedProofRawPeerTest, AcceptorReadsAHelloOfExactlyTheLargestFrame) {
  // The rest of this hello payload takes 49 bytes, so a second name of 65487 characters brings it
  // to 65536. The assertion below guards that sum, because a change in the encoding would
  // otherwise move the test off the limit unnoticed.
  const std::string padding(SEEDPROOF_FRAME_MAX - 49, 'p');
  const Bytes hello = hello_payload(kRawNonce, {"home", padding});
  ASSERT_EQ(hello.size(), SEEDPROOF_FRAME_MAX);
  std::optional<StringSet> result{StringSet{"not run"}};
  std::optional<SeedProofMessage> reply;
  runtime_.run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(dialer_, acceptor_);
    CO_ASSERT(pair);
    auto raw_dialer = [&](quic::Connection conn) -> asio::awaitable<void> {
      auto stream = co_await conn.open_bi();
      if (!stream) co_return;
      const Bytes bytes = framed(hello);
      const auto sent = co_await stream->send.write_all(bytes);
      (void)sent;
      auto payload = co_await read_raw_frame(stream->recv);
      if (payload) reply = net::mesh::decode_seed_proof_message(*payload);
      // Finishing here, where proofs are due, ends the acceptor's wait. Its next read meets the
      // end of the stream and the exchange gives no result.
      stream->send.finish();
    };
    auto accepting =
        run_seed_proof(pair->acceptor, acceptor_.key.public_key(), dialer_.key.public_key(),
                       MeshRole::Acceptor, kHome, std::nullopt, store::Json(nullptr));
    auto dialing = raw_dialer(pair->dialer);
    result = co_await (std::move(accepting) && std::move(dialing));
  });
  ASSERT_TRUE(reply.has_value());
  const auto* reply_hello = std::get_if<SeedProofMessage::Hello>(&reply->value);
  ASSERT_NE(reply_hello, nullptr);
  // The acceptor does not hold the padding name and leaves it out, so the reply lists just the
  // common subnet. That it replied at all shows the largest frame was read.
  EXPECT_EQ(reply_hello->names, (std::vector<std::string>{"home"}));
  // The dialer then ended its side without proofs.
  EXPECT_EQ(result, std::nullopt);
}

// The hand-written acceptor reads the real dialer's hello and answers with `reply`. Where the
// dialer gets as far as its proofs, the acceptor reads them before it sends `after_proofs`: the
// dialer resets its stream on the bad message, and a reset drops whatever it had not sent yet, so
// a bad message that arrived with the hello could take the proofs with it. Then the acceptor reads
// what the dialer sends after that.
TEST_F(SeedProofRawPeerTest, DialerEndsOnABadReplyFinishingOnlyWhenNothingIsInCommon) {
  // The reply names a subnet the dialer holds, which takes the dialer past the hello and on to
  // sending its proofs.
  const Bytes good_hello = framed(hello_payload(kRawNonce, {"home"}));
  const struct {
    const char* name;
    Bytes reply;
    Bytes after_proofs;  // empty where the dialer sends no proofs
    bool finished;
    std::size_t frames_after_hello;  // the dialer's proofs, when it got that far
  } cases[] = {
      {"length 0 in place of the hello", frame_header(0), {}, false, 0},
      {"length 65537 in place of the hello",
       concat({frame_header(SEEDPROOF_FRAME_MAX + 1), Bytes(SEEDPROOF_FRAME_MAX + 1, 0)}),
       {},
       false,
       0},
      {"proofs in place of the hello", framed(proofs_payload({})), {}, false, 0},
      {"fixed message 1 in place of the hello", framed(fixed1_payload()), {}, false, 0},
      {"hello, then length 0 in place of proofs", good_hello, frame_header(0), false, 1},
      {"hello, then length 65537 in place of proofs", good_hello,
       frame_header(SEEDPROOF_FRAME_MAX + 1), false, 1},
      {"hello, then a hello in place of proofs", good_hello, good_hello, false, 1},
      {"hello, then fixed message 0 in place of proofs", good_hello, framed(fixed0_payload()),
       false, 1},
      {"an empty common list", framed(hello_payload(kRawNonce, {})), {}, true, 0},
      {"a subnet the dialer does not hold",
       framed(hello_payload(kRawNonce, {"home", "work"})),
       {},
       true,
       0},
  };
  // The two kinds of ending differ in the finished column. A bad message ends the stream without a
  // finish, while a reply that leaves nothing usable in common ends it with one. In the last case
  // home is held, yet the unknown work beside it is enough to stop the dialer before its proofs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<StringSet> result{StringSet{"not run"}};
    std::optional<SeedProofMessage> dialer_hello;
    std::optional<SeedProofMessage> dialer_proofs;
    StreamTail tail;
    runtime_.run([&]() -> asio::awaitable<void> {
      auto pair = co_await connect_pair(dialer_, acceptor_);
      CO_ASSERT(pair);
      auto raw_acceptor = [&](quic::Connection conn) -> asio::awaitable<void> {
        auto stream = co_await conn.accept_bi();
        if (!stream) co_return;
        auto payload = co_await read_raw_frame(stream->recv);
        if (payload) dialer_hello = net::mesh::decode_seed_proof_message(*payload);
        const auto sent = co_await stream->send.write_all(c.reply);
        (void)sent;
        // Waiting for the proofs is possible just in the cases where the dialer sends them. In the
        // others this read would find no frame.
        if (!c.after_proofs.empty()) {
          auto proofs = co_await read_raw_frame(stream->recv);
          if (proofs) dialer_proofs = net::mesh::decode_seed_proof_message(*proofs);
          // For length 65537 just the header is sent and the stream stays open, so the dialer has
          // to refuse on the length itself and not wait for a payload that never comes.
          const auto sent_after = co_await stream->send.write_all(c.after_proofs);
          (void)sent_after;
        }
        tail = co_await read_tail(stream->recv);
      };
      auto dialing =
          run_seed_proof(pair->dialer, dialer_.key.public_key(), acceptor_.key.public_key(),
                         MeshRole::Dialer, kHome, recording_bundle(seen_), store::Json(nullptr));
      auto accepting = raw_acceptor(pair->acceptor);
      result = co_await (std::move(dialing) && std::move(accepting));
    });
    EXPECT_EQ(result, std::nullopt);
    ASSERT_TRUE(dialer_hello.has_value());
    EXPECT_TRUE(std::holds_alternative<SeedProofMessage::Hello>(dialer_hello->value));
    // Whether proofs had to arrive is settled by the frame count further down. This check looks at
    // their kind when there are any.
    if (dialer_proofs) {
      EXPECT_TRUE(std::holds_alternative<SeedProofMessage::Proofs>(dialer_proofs->value));
    }
    EXPECT_EQ(tail.finished, c.finished);
    auto frames = split_frames(tail.bytes);
    ASSERT_TRUE(frames.has_value());
    // Proofs already read by the hand-written side are no longer in the tail, so they are added
    // back. A case that reaches the proofs counts 0 in the tail plus 1 read earlier, and the
    // others count 0 plus 0.
    EXPECT_EQ(frames->size() + (dialer_proofs ? 1 : 0), c.frames_after_hello);
  }
}

// The hand-written acceptor is one epoch ahead and proves itself properly; then its roster message
// goes wrong in different ways, and a good seed push follows it.
TEST_F(SeedProofRawPeerTest, RosterMessageThatIsRefusedByLengthEndsTheReadingForGood) {
  // The dialer holds seed 1 at epoch 1, which is this side's previous seed. The acceptor's second
  // entry therefore matches the dialer's current seed, and home counts as proven although the
  // current seeds differ.
  const SubnetMembership ahead{
      .name = "home", .seed = seed(2), .previous = PreviousSeed{seed(1), 1}, .epoch = 2};
  store::RosterEntry member{.pubkey_hex = "a1",
                            .subnet = "home",
                            .label = "",
                            .machine_id = "",
                            .address = std::nullopt,
                            .last_seen = "1",
                            .lease_epoch = 1};
  // The push carries the newer seed and its epoch. It follows the roster message in each case, so
  // whether it is adopted tells if the dialer was still reading.
  const Bytes push = framed(encode_seed_push({{"home", seed(2), 2}}));
  const struct {
    const char* name;
    Bytes roster;
    std::size_t sunk;
    bool adopted;
  } cases[] = {
      {"a good roster message", framed(encode_roster_exchange({member}, {})), 1, true},
      {"a roster payload that does not decode", framed({0xff}), 0, true},
      {"a roster frame of length 0", frame_header(0), 0, false},
      {"a roster frame of length 65537",
       concat({frame_header(SEEDPROOF_FRAME_MAX + 1), Bytes(SEEDPROOF_FRAME_MAX + 1, 0)}), 0,
       false},
  };
  // A payload that does not decode sits in a well-formed frame, so it is dropped and the push
  // behind it is still adopted. A refused length ends the reading, and the push is lost with it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = std::make_shared<Seen>();
    std::optional<StringSet> result;
    StreamTail tail;
    runtime_.run([&]() -> asio::awaitable<void> {
      auto pair = co_await connect_pair(dialer_, acceptor_);
      CO_ASSERT(pair);
      auto raw_acceptor = [&](quic::Connection conn) -> asio::awaitable<void> {
        auto stream = co_await conn.accept_bi();
        if (!stream) co_return;
        auto payload = co_await read_raw_frame(stream->recv);
        if (!payload) co_return;
        auto hello = net::mesh::decode_seed_proof_message(*payload);
        if (!hello) co_return;
        const auto* dialer_hello = std::get_if<SeedProofMessage::Hello>(&hello->value);
        if (dialer_hello == nullptr) co_return;
        // The proofs cover the dialer's nonce, so they cannot be prepared before its hello has
        // been read and decoded.
        auto contexts =
            build_proof_contexts({"home"}, make_membership_index({ahead}), dialer_.key.public_key(),
                                 acceptor_.key.public_key(), dialer_hello->nonce, kRawNonce);
        if (!contexts) co_return;
        // All four frames go out in one write, which fixes their order. The proofs are made in the
        // acceptor role, the one the dialer checks them against.
        const Bytes bytes =
            concat({framed(hello_payload(kRawNonce, {"home"})),
                    framed(proofs_payload(own_seed_proofs(contexts->at(0), MeshRole::Acceptor))),
                    c.roster, push});
        const auto sent = co_await stream->send.write_all(bytes);
        (void)sent;
        // The finish tells the dialer that nothing follows the push.
        stream->send.finish();
        tail = co_await read_tail(stream->recv);
      };
      auto dialing =
          run_seed_proof(pair->dialer, dialer_.key.public_key(), acceptor_.key.public_key(),
                         MeshRole::Dialer, kHome, recording_bundle(seen_), store::Json(nullptr));
      auto accepting = raw_acceptor(pair->acceptor);
      result = co_await (std::move(dialing) && std::move(accepting));
    });
    // The proofs were settled before the roster phase, so a roster message that goes wrong does
    // not take the proven subnet away.
    EXPECT_EQ(result, (StringSet{"home"}));
    EXPECT_EQ(seen_->sunk.size(), c.sunk);
    const std::vector<SeedPushEntry> want_adopted =
        c.adopted ? std::vector<SeedPushEntry>{{"home", seed(2), 2}} : std::vector<SeedPushEntry>{};
    EXPECT_EQ(seen_->adopted, want_adopted);
    // The dialer sent its proofs, its roster and its push list, and finished.
    EXPECT_TRUE(tail.finished);
    auto frames = split_frames(tail.bytes);
    ASSERT_TRUE(frames.has_value());
    // The count is the same in all four cases. A refused frame stops the dialer's reading but not
    // its own sending.
    EXPECT_EQ(frames->size(), 3u);
  }
}

}  // namespace
}  // namespace zor::daemon
