// Network hosts that hold "home" for the hostile-peer tests, what their handler bundles were
// handed, and the check that a host still serves an honest peer after a hostile one.
//
//   MemberHost target = start_member_host(Bundle::kRecording);
//   ... a hostile peer does its worst ...
//   expect_serves_honest_peer(*target.host, 0);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zor/daemon/host/net_host.h"

namespace zor::daemon::testing {

// What a host's roster sink and seed adopter were handed.
struct Recording {
  std::mutex mutex;
  int sunk = 0;
  std::vector<std::pair<std::string, std::uint64_t>> adopted;  // subnet, epoch

  int sunk_count();
  std::size_t adopted_count();
  void clear();
};

enum class Bundle { kNone, kRecording };

struct MemberHost {
  std::unique_ptr<NetHost> host;         // null when the start failed (the test has failed)
  std::shared_ptr<Recording> recording;  // null without a bundle
};

// Loopback, "home" from home_membership(); with kRecording, a bundle whose provider sends an
// empty roster, which revokes nobody and records what the sink and the adopter get.
MemberHost start_member_host(Bundle bundle);

// The proven subnets of the host's registered connection from `remote_hex`, if it has one.
std::optional<StringSet> registered_from(const NetHost& host, const std::string& remote_hex);

// The identifier of the host's registered connection from `remote_hex`, if it has one.
std::optional<std::uint64_t> registered_conn_id(const NetHost& host, const std::string& remote_hex);

// Presence events of `kind` naming `remote_hex` in the host's history.
int presence_events(const NetHost& host, std::string_view kind, const std::string& remote_hex);

// A new honest host dials `host` and is dialled back; both connections prove "home" on both
// ends. Then the honest host goes away and `host` returns to `baseline` live connections.
void expect_serves_honest_peer(NetHost& host, std::size_t baseline);

}  // namespace zor::daemon::testing
