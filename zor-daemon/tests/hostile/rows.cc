/*
 * Plays one table row against a live host and judges the outcome from both ends: the close reason
 * the peer sees, and the host's dial result, connection table, presence history and recording. A
 * run clears the recording, creates a peer with a new identity, waits for its script to end,
 * checks the verdict, then releases the peer and requires the host to recover. This lets rows
 * share one target in sequence, as long as it has no connections when a row starts.
 */
#include "hostile/rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/raw_peer.h"

namespace zor::daemon::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotAMember = "seed-proof failed: peer is not a subnet member";
// Only the start is compared, because the length of the bound follows it: a 2s and a 10s time-out
// both match.
constexpr const char* kTimeOutStart = "broker QUIC op exceeded the ";

// An absent count is skipped, while 0 is checked and demands that the handler was not called. The
// counts are read once without polling, so callers first establish that the connection was
// registered.
void expect_handed(Recording& recording, const Row& row) {
  if (row.sunk) {
    EXPECT_EQ(recording.sunk_count(), *row.sunk) << "roster sink calls";
  }
  if (row.adopted) {
    EXPECT_EQ(recording.adopted_count(), *row.adopted) << "adopted seeds";
  }
}

// Releases the peer's end and checks that the host is back to where it started.
void release_and_expect_recovery(std::optional<PeerEnd>& end, NetHost& host,
                                 const std::string& peer_id) {
  // Empties the caller's variable too, so the peer's end cannot be inspected after this.
  end.reset();
  EXPECT_TRUE(eventually([&] { return host.live_connection_count() == 0; }))
      << host.live_connection_count() << " live connections left";
  // Pairs up for a dropped peer as well, as 0 equals 0; a single registration needs 1 and 1.
  EXPECT_TRUE(eventually([&] {
    return presence_events(host, "connected", peer_id) ==
           presence_events(host, "disconnected", peer_id);
  })) << "a connection of the hostile peer is still reported open";
  expect_serves_honest_peer(host, 0);
}

}  // namespace

Row registered(std::string name, Script script, std::optional<int> sunk,
               std::optional<std::size_t> adopted) {
  return {std::move(name), std::move(script), Expect::kRegistered, sunk, adopted};
}

Row dropped(std::string name, Script script) {
  return {std::move(name), std::move(script), Expect::kDropped};
}

Row failed(std::string name, Script script) {
  return {std::move(name), std::move(script), Expect::kFailed};
}

Row either(std::string name, Script script) {
  return {std::move(name), std::move(script), Expect::kEither};
}

// A failed ASSERT leaves only this function, so the calling row still goes on to its recovery
// checks.
void expect_closed_by_host(const PeerEnd& end) {
  ASSERT_TRUE(end.conn.has_value());
  ASSERT_TRUE(eventually([&] { return end.conn->close_reason().has_value(); }, 20s))
      << "the host kept the connection";
  const quic::CloseReason why = *end.conn->close_reason();
  // kPeer means the close came from the other end, which rules out a close by the test's own side.
  EXPECT_EQ(why.kind, quic::CloseReason::Kind::kPeer) << why.message();
  EXPECT_EQ(why.code, 0u) << why.message();
}

void run_dialling_peer_row(MemberHost& target, const Row& row) {
  SCOPED_TRACE(row.name);
  ASSERT_TRUE(target.host && target.recording);
  NetHost& host = *target.host;
  target.recording->clear();
  // A new key for each row keeps earlier rows out of the presence counts. Declared before the
  // peer's end, it is also destroyed after it, so the connection goes while its runtime still
  // exists.
  HostilePeer peer;
  const std::string peer_id = peer.id_hex();
  auto played = peer.dial(host.addr(), row.script);
  std::optional<PeerEnd> end = wait_for(played);
  ASSERT_TRUE(end && end->played) << "the peer did not get through its honest part";

  const bool peer_closed = row.script.ending == Ending::kClose;
  switch (row.expect) {
    case Expect::kRegistered:
      // The table may have lost the entry by now, so the history has to prove the registration.
      // Waiting for the disconnect first means the connect count is final when it is read.
      if (peer_closed) {
        // Registered all the same, then removed as the close is seen.
        EXPECT_TRUE(
            eventually([&] { return presence_events(host, "disconnected", peer_id) == 1; }));
        EXPECT_EQ(presence_events(host, "connected", peer_id), 1);
      } else {
        // The peer's script can end before the host has registered the connection, hence the
        // polling.
        ASSERT_TRUE(eventually([&] { return registered_from(host, peer_id).has_value(); }));
        EXPECT_EQ(registered_from(host, peer_id), StringSet{kHome});
      }
      expect_handed(*target.recording, row);
      break;
    case Expect::kDropped:
      // After its own close the peer would not see one from the host, so there is no close reason
      // to check.
      if (!peer_closed) expect_closed_by_host(*end);
      EXPECT_EQ(presence_events(host, "connected", peer_id), 0);
      break;
    case Expect::kFailed:
    case Expect::kEither:
      break;
  }
  release_and_expect_recovery(end, host, peer_id);
  // Repeated after the release to catch a late registration, which the recovery check would accept
  // as a matching pair of events.
  if (row.expect == Expect::kDropped) {
    EXPECT_EQ(presence_events(host, "connected", peer_id), 0);
  }
}

void run_accepting_peer_row(MemberHost& target, const Row& row) {
  SCOPED_TRACE(row.name);
  ASSERT_TRUE(target.host && target.recording);
  NetHost& host = *target.host;
  target.recording->clear();
  HostilePeer peer;
  const std::string peer_id = peer.id_hex();
  // The peer has to be accepting before the dial, which blocks this thread until the exchange
  // succeeds or fails.
  auto played = peer.accept(row.script);
  auto dialled = host.dial(peer.addr());
  std::optional<PeerEnd> end = wait_for(played);
  ASSERT_TRUE(end && end->played) << "the peer did not get through its honest part";

  const bool peer_closed = row.script.ending == Ending::kClose;
  switch (row.expect) {
    case Expect::kRegistered:
      ASSERT_TRUE(dialled) << dialled.error();
      EXPECT_EQ(dialled->remote_id_hex, peer_id);
      EXPECT_EQ(presence_events(host, "connected", peer_id), 1);
      // A connection the peer closed may be gone from the table already.
      if (!peer_closed) {
        EXPECT_EQ(host.proven_subnets(dialled->conn_id), StringSet{kHome});
      }
      expect_handed(*target.recording, row);
      break;
    case Expect::kDropped:
      ASSERT_FALSE(dialled);
      EXPECT_EQ(dialled.error().message, kNotAMember);
      if (!peer_closed) expect_closed_by_host(*end);
      break;
    case Expect::kFailed:
      ASSERT_FALSE(dialled);
      EXPECT_EQ(dialled.error().kind, HostError::Kind::kOther);
      EXPECT_FALSE(dialled.error().message.starts_with(kTimeOutStart)) << dialled.error();
      break;
    case Expect::kEither:
      // A failure passes only with the exact membership text, so a time-out fails the row.
      EXPECT_TRUE(dialled || dialled.error().message == kNotAMember) << dialled.error();
      break;
  }
  // Holds for every verdict, so a kFailed row or a kEither row that lost its race must not have
  // reported a connection either.
  if (!dialled) {
    EXPECT_EQ(presence_events(host, "connected", peer_id), 0);
  }
  release_and_expect_recovery(end, host, peer_id);
}

}  // namespace zor::daemon::testing
