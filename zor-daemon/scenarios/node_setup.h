// What the two scenarios share: starting a loopback node, memberships and seeds, the handler
// objects each host gets, the seed recorder, and polling.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "zor/daemon/host/net_host.h"
#include "zor/daemon/host/net_types.h"
#include "zor/proto/identity.h"

namespace zor::scenarios {

using daemon::Bytes;
using daemon::NetHost;
using daemon::StringSet;
using daemon::SubnetMembership;

// A seed pushed to a node: (subnet name, seed, epoch).
struct AdoptedSeed {
  std::string subnet;
  Bytes seed;
  std::uint64_t epoch = 0;
  friend bool operator==(const AdoptedSeed&, const AdoptedSeed&) = default;
};
std::ostream& operator<<(std::ostream& out, const AdoptedSeed& seed);
std::ostream& operator<<(std::ostream& out, const std::vector<AdoptedSeed>& seeds);

// Shared between a scenario and one host's seed adopter, which may run on a runtime worker.
class SeedRecorder {
 public:
  void record(AdoptedSeed seed);
  std::vector<AdoptedSeed> snapshot() const;
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::vector<AdoptedSeed> seeds_;
};

// Starts a node on the loopback addresses with no relay and no local-network lookup; a start
// that fails fails the scenario with "net host start".
std::unique_ptr<NetHost> start_node(proto::NodeKey key, std::vector<SubnetMembership> memberships);

daemon::SubnetsProvider subnets_provider_from(std::vector<SubnetMembership> memberships);

// Current seed from `current_fill` at `epoch`, previous seed from `previous_fill` at epoch - 1.
SubnetMembership rotated_membership(const std::string& name, std::uint8_t current_fill,
                                    std::uint64_t epoch, std::uint8_t previous_fill);
SubnetMembership single_membership(const std::string& name, std::uint8_t fill, std::uint64_t epoch);

// 20 bytes, each `fill`.
Bytes seed_of(std::uint8_t fill);

// An empty roster out, received rosters dropped, `Revoked` for the listed node identifiers, and
// pushed seeds recorded.
daemon::HandlerBundle handler_bundle(StringSet revoked, std::shared_ptr<SeedRecorder> recorder);

// Evaluates `predicate` up to 400 times, 5 ms apart; true as soon as it holds.
bool wait_until(const std::function<bool()>& predicate);

bool host_has_one_connection(const NetHost& host);

}  // namespace zor::scenarios
