// What a network host's start parameters and handler bundle are made of.
//
// The callables are shared, never copied: a bundle copy is four more references to the same
// functions, so a snapshot taken for one connection costs four reference counts. Every callable
// may run on several threads at once (a runtime worker for accepted connections, the dialling
// thread for dialled ones) and is called with no host lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zor/store/json.h"
#include "zor/store/roster_store.h"

namespace zor::daemon {

using Bytes = std::vector<std::uint8_t>;

struct PreviousSeed {
  Bytes seed;
  std::uint64_t epoch = 0;
  friend bool operator==(const PreviousSeed&, const PreviousSeed&) = default;
};

struct SubnetMembership {
  std::string name;
  Bytes seed;
  std::optional<PreviousSeed> previous;
  std::uint64_t epoch = 0;
  friend bool operator==(const SubnetMembership&, const SubnetMembership&) = default;
};

// Proven subnet names of a connection; revoked node identifiers.
using StringSet = std::unordered_set<std::string>;

enum class RevocationVerdict : std::uint8_t { NotRevoked = 0, Revoked = 1, CurrentOnly = 2 };

struct RosterSnapshot {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
};

using SubnetsProvider = std::shared_ptr<const std::function<std::vector<SubnetMembership>()>>;

// (proven subnets of this exchange, own address record as JSON) -> snapshot to send.
using RosterProvider =
    std::shared_ptr<const std::function<RosterSnapshot(const StringSet&, const store::Json&)>>;
// The peer's snapshot, handed over.
using RosterSink = std::shared_ptr<const std::function<void(RosterSnapshot)>>;
// (subnet name, peer node identifier) -> verdict.
using RevokedCheck =
    std::shared_ptr<const std::function<RevocationVerdict(const std::string&, const std::string&)>>;
// (subnet name, seed, epoch): a seed pushed to this node.
using SeedAdopter =
    std::shared_ptr<const std::function<void(const std::string&, const Bytes&, std::uint64_t)>>;

struct HandlerBundle {
  RosterProvider roster_provider;
  RosterSink roster_sink;
  RevokedCheck is_revoked;
  SeedAdopter adopt_seed;
};

// Wraps a callable as the shared form the host holds.
template <typename Shared, typename F>
Shared share_callable(F&& f) {
  using Fn = typename Shared::element_type;
  return std::make_shared<Fn>(std::forward<F>(f));
}

}  // namespace zor::daemon
