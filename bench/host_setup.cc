/*
 * Sets up loopback hosts with fixed memberships and reaches into a running host's connection
 * table. The membership lists draw on two fixed seeds, so hosts started from them either agree or
 * stand one epoch apart. A dial yields the connection id by which the later calls find or close
 * that connection. A failed step ends in fail, so callers have no error to check.
 */
#include "host_setup.h"

#include <mutex>
#include <utility>

#include "bench_util.h"

namespace zor::bench {
namespace {

constexpr std::uint8_t kCurrentFill = 0xc2;
constexpr std::uint8_t kPreviousFill = 0xb1;

daemon::Bytes seed_of(std::uint8_t fill) { return daemon::Bytes(20, fill); }

}  // namespace

// The remembered seed must keep the bytes and epoch that offliner_subnets uses, 0xb1 at epoch 1,
// or the two hosts would share no seed.
std::vector<SubnetMembership> fresh_node_subnets() {
  return {{kSubnet, seed_of(kCurrentFill), daemon::PreviousSeed{seed_of(kPreviousFill), 1}, 2}};
}

std::vector<SubnetMembership> offliner_subnets() {
  return {{kSubnet, seed_of(kPreviousFill), std::nullopt, 1}};
}

std::vector<SubnetMembership> current_node_subnets() {
  return {{kSubnet, seed_of(kCurrentFill), std::nullopt, 2}};
}

std::unique_ptr<NetHost> start_host(std::optional<std::vector<SubnetMembership>> subnets,
                                    proto::NodeKey key) {
  daemon::NetHostConfig config{
      .relay_mode = net::RelayMode::Disabled(),
      .secret_key = std::move(key),
      .subnets = std::nullopt,
      .bind = net::BindMode::Loopback(),
      .no_local_lookup = true,
  };
  // An absent list leaves the provider unset, while an empty one still installs a provider that
  // returns no memberships. The lambda owns the list and returns a copy on each call.
  if (subnets) {
    config.subnets = daemon::share_callable<daemon::SubnetsProvider>(
        [subnets = std::move(*subnets)] { return subnets; });
  }
  auto host = NetHost::start(std::move(config));
  if (!host) fail("net host start", host.error().to_string());
  return std::move(*host);
}

daemon::HandlerBundle quiet_bundle(std::shared_ptr<std::atomic<std::uint64_t>> adopted) {
  using namespace daemon;
  return HandlerBundle{
      share_callable<RosterProvider>(
          [](const StringSet&, const store::Json&) { return RosterSnapshot{}; }),
      share_callable<RosterSink>([](RosterSnapshot) {}),
      share_callable<RevokedCheck>(
          [](const std::string&, const std::string&) { return RevocationVerdict::NotRevoked; }),
      share_callable<SeedAdopter>(
          [adopted = std::move(adopted)](const std::string&, const Bytes&, std::uint64_t) {
            // Relaxed order is enough, as the counter publishes no other data.
            if (adopted) adopted->fetch_add(1, std::memory_order_relaxed);
          }),
  };
}

daemon::DialOutcome dial_or_fail(NetHost& host, const net::AddressRecord& peer) {
  auto dialled = host.dial(peer);
  if (!dialled) fail("dial", dialled.error().to_string());
  return std::move(*dialled);
}

quic::Connection connection_of(const NetHost& host, std::uint64_t conn_id) {
  const daemon::NetHostShared& shared = host.shared();
  std::lock_guard lock(shared.conns_mutex);
  auto it = shared.conns.find(conn_id);
  if (it == shared.conns.end()) fail("connection_of", "connection not in the table");
  return it->second.conn;
}

// connection_of has released conns_mutex by the time it returns, so close runs without that lock.
void close_connection(const NetHost& host, std::uint64_t conn_id) {
  connection_of(host, conn_id).close(0, "");
}

void wait_for_connections(const NetHost& host, std::size_t count) {
  if (!wait_until([&] { return host.live_connection_count() == count; }, std::chrono::minutes(1))) {
    fail("wait_for_connections", "the table never held " + std::to_string(count) +
                                     " connections (it holds " +
                                     std::to_string(host.live_connection_count()) + ")");
  }
}

}  // namespace zor::bench
