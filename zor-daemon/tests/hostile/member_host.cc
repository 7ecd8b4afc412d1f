/*
 * Starts real hosts for the tests and looks into their shared state to see what became of a peer.
 * The handlers of a recording host write into a Recording that the test holds too, so both sides
 * go through its mutex. The lookups take the host's own mutex and return copies or counts, which
 * makes every result a snapshot that callers poll where the host may still be catching up. The
 * honest-peer check builds on them with a second host.
 */
#include "hostile/member_host.h"

#include <gtest/gtest.h>

#include "hostile/hostile_peer.h"
#include "support/raw_peer.h"
#include "zor/daemon/host/net_host_shared.h"

namespace zor::daemon::testing {

int Recording::sunk_count() {
  std::lock_guard lock(mutex);
  return sunk;
}

std::size_t Recording::adopted_count() {
  std::lock_guard lock(mutex);
  return adopted.size();
}

void Recording::clear() {
  std::lock_guard lock(mutex);
  sunk = 0;
  adopted.clear();
}

MemberHost start_member_host(Bundle bundle) {
  NetHostConfig config;
  config.subnets = share_callable<SubnetsProvider>([] { return home_membership(); });
  auto started = NetHost::start(std::move(config));
  if (!started) {
    ADD_FAILURE() << "start: " << started.error();
    return {};
  }
  MemberHost member{std::move(*started), nullptr};
  // Leaves recording null, so only a kRecording host can be used where the recording is read.
  if (bundle == Bundle::kNone) return member;

  // The sink and the adopter each keep a shared_ptr to it, so it lives as long as either of them,
  // even once the MemberHost is gone.
  auto recording = std::make_shared<Recording>();
  HandlerBundle handlers;
  handlers.roster_provider = share_callable<RosterProvider>(
      [](const StringSet&, const store::Json&) { return RosterSnapshot{}; });
  handlers.roster_sink = share_callable<RosterSink>([recording](RosterSnapshot) {
    std::lock_guard lock(recording->mutex);
    ++recording->sunk;
  });
  handlers.is_revoked = share_callable<RevokedCheck>(
      [](const std::string&, const std::string&) { return RevocationVerdict::NotRevoked; });
  handlers.adopt_seed = share_callable<SeedAdopter>(
      [recording](const std::string& subnet, const Bytes&, std::uint64_t epoch) {
        std::lock_guard lock(recording->mutex);
        recording->adopted.emplace_back(subnet, epoch);
      });
  member.host->set_handlers(std::move(handlers));
  member.recording = std::move(recording);
  return member;
}

// Returns the first match, so with two connections from one peer the table's order decides which
// is seen.
std::optional<StringSet> registered_from(const NetHost& host, const std::string& remote_hex) {
  std::lock_guard lock(host.shared().conns_mutex);
  for (const auto& [id, entry] : host.shared().conns) {
    if (entry.remote_id_hex == remote_hex) return entry.proven_subnets;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> registered_conn_id(const NetHost& host,
                                                const std::string& remote_hex) {
  std::lock_guard lock(host.shared().conns_mutex);
  for (const auto& [id, entry] : host.shared().conns) {
    if (entry.remote_id_hex == remote_hex) return id;
  }
  return std::nullopt;
}

// Counts over the whole history: a second connection from the same identity adds to the first
// one's events.
int presence_events(const NetHost& host, std::string_view kind, const std::string& remote_hex) {
  std::lock_guard lock(host.shared().events_mutex);
  int count = 0;
  for (const NetPresenceEvent& event : host.shared().events.history()) {
    if (event.kind == kind && event.remote_id_hex == remote_hex) ++count;
  }
  return count;
}

void expect_serves_honest_peer(NetHost& host, std::size_t baseline) {
  SCOPED_TRACE("an honest peer after the hostile one");
  MemberHost honest = start_member_host(Bundle::kNone);
  ASSERT_TRUE(honest.host);
  const std::string honest_id = honest.host->addr().id.to_hex();
  const StringSet home{kHome};

  // The conn_id belongs to the dialling host, so the other end has to look the connection up by
  // identity.
  auto in = honest.host->dial(host.addr());
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(honest.host->proven_subnets(in->conn_id), home);
  ASSERT_TRUE(eventually([&] { return registered_from(host, honest_id).has_value(); }));
  EXPECT_EQ(registered_from(host, honest_id), home);

  auto out = host.dial(honest.host->addr());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->remote_id_hex, honest_id);
  EXPECT_EQ(host.proven_subnets(out->conn_id), home);
  // One connection in each direction: a baseline of 1 must give 3 here, and 1 again after the
  // reset.
  EXPECT_EQ(host.live_connection_count(), baseline + 2);

  honest.host.reset();  // its endpoint closes both connections
  EXPECT_TRUE(eventually([&] { return host.live_connection_count() == baseline; }))
      << host.live_connection_count() << " live connections, expected " << baseline;
  EXPECT_TRUE(eventually([&] { return presence_events(host, "disconnected", honest_id) == 2; }));
}

}  // namespace zor::daemon::testing
