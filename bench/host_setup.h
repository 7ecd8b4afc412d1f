// Network hosts as the benchmarks use them: loopback hosts with or without memberships, handler
// bundles whose callables keep nothing, and a few reaches into a host's tables that the public
// operations do not offer (closing a registered connection, opening a stream on it).
//
//   auto fresh = start_host(fresh_node_subnets());      // epoch 2, remembers epoch 1
//   auto behind = start_host(offliner_subnets());       // still at epoch 1
//   fresh->set_handlers(quiet_bundle(nullptr));
//   auto dialled = dial_or_fail(*behind, fresh->addr()); // proves, and pushes epoch 2's seed
//   close_connection(*behind, dialled.conn_id);
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zor/daemon/host/net_host.h"
#include "zor/daemon/host/net_host_shared.h"
#include "zor/daemon/host/net_types.h"
#include "zor/quic/connection/connection.h"

namespace zor::bench {

using daemon::NetHost;
using daemon::SubnetMembership;

inline constexpr const char* kSubnet = "home";

// A node that has rotated "home" to epoch 2 and remembers the seed of epoch 1.
std::vector<SubnetMembership> fresh_node_subnets();
// A node that missed the rotation: "home" at epoch 1 only.
std::vector<SubnetMembership> offliner_subnets();
// "home" at epoch 2, the fresh node's current seed: proves without a push.
std::vector<SubnetMembership> current_node_subnets();

// A loopback host without local-network lookup; without `subnets` it has no subnets provider.
std::unique_ptr<NetHost> start_host(std::optional<std::vector<SubnetMembership>> subnets,
                                    proto::NodeKey key = proto::NodeKey::generate());

// An empty roster out, received rosters dropped, nobody revoked, pushed seeds only counted (in
// `adopted`, when given).
daemon::HandlerBundle quiet_bundle(std::shared_ptr<std::atomic<std::uint64_t>> adopted);

daemon::DialOutcome dial_or_fail(NetHost& host, const net::AddressRecord& peer);

// The registered connection's handle; the program stops when it is not in the table.
quic::Connection connection_of(const NetHost& host, std::uint64_t conn_id);

// Closes a registered connection from this host's side (application code 0).
void close_connection(const NetHost& host, std::uint64_t conn_id);

// Waits until the host's table holds exactly `count` connections; stops the program after a
// minute.
void wait_for_connections(const NetHost& host, std::size_t count);

// Runs `work` on a strand of the host's runtime and waits for its result.
template <typename T>
T run_on(const NetHost& host, asio::awaitable<T> work) {
  return asio::co_spawn(asio::make_strand(*host.shared().context), std::move(work),
                        asio::use_future)
      .get();
}

}  // namespace zor::bench
