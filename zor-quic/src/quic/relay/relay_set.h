// The relays of one endpoint: its own (home) relays, linked for the endpoint's whole life, and
// the relays of peers it dialled, linked while in use. Owned by the endpoint's core.
//
// Strand only, except home_relay().
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quic/relay/relay_path.h"
#include "zor/quic/endpoint/endpoint.h"

namespace zor::quic::detail {

class EndpointCore;

// A relay map entry that was checked: its URL parsed and its CA (or the system's) loaded.
struct CheckedRelay {
  relay::RelayUrl url;
  std::shared_ptr<const relay::ClientTrust> trust;
};
// Errors: kInvalidArgument naming the first bad entry.
Result<std::vector<CheckedRelay>> check_relays(const std::vector<RelayServer>& servers);

// How much one endpoint keeps for peers reached through relays.
struct RelayBounds {
  // Peers one path keeps a stand-in for.
  std::size_t stand_ins = std::size_t{1} << 16;
  // Paths to peers' relays (each closes its link after a minute without traffic). At the bound
  // the one unused longest makes way for a new relay; while each carries a connection, a record
  // naming yet another relay is not reached through it (its direct addresses still are).
  std::size_t visited = 16;
};
// Tests lower the bounds to reach them quickly; sets created afterwards use them.
void set_relay_bounds_for_testing(const RelayBounds& bounds);

class RelaySet {
 public:
  // Checks every entry (URL, CA file) before anything starts. Any thread, before the endpoint is
  // shared. Errors: kInvalidArgument naming the entry.
  static Result<std::unique_ptr<RelaySet>> create(EndpointCore& core, const SecretKeyBytes& secret,
                                                  const std::vector<RelayServer>& servers);

  // Opens the home links.
  void start();
  void close();
  void shutdown();

  // Any thread: the first home relay whose link is up, as its URL was given.
  std::optional<std::string> home_relay() const;

  // The paths to try for a peer that names `urls` (a home path when a URL names one of them,
  // else a path of its own, up to a bound), or the home paths when `urls` is empty; each held
  // for the dial until it lets go of it.
  std::vector<DialPath> paths_for(const std::vector<std::string>& urls);

  // Adds what the paths hold to `stats`.
  void count(EndpointStats& stats) const;

 private:
  RelaySet(EndpointCore& core) : core_(core) {}
  // At the bound, closes the path to a peer's relay that no connection or dial uses and that was
  // used longest ago; all in use, nothing.
  void make_room();

  EndpointCore& core_;
  RelayBounds bounds_;
  std::shared_ptr<RelaySecret> secret_;
  // Fixed after create until shutdown; home_relay() reads it from any thread.
  mutable std::mutex home_mutex_;
  std::vector<std::shared_ptr<RelayPath>> home_;
  std::vector<std::shared_ptr<RelayPath>> visited_;
  std::shared_ptr<const relay::ClientTrust> system_trust_;
  bool system_trust_failed_ = false;
  std::uint32_t next_index_ = 0;
};

}  // namespace zor::quic::detail
