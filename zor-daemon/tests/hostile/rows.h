// One row of a hostile-peer table: a script for the peer, the host's expected verdict, and the
// checks every row gets after it (the connection is released, the host's table empties, its
// presence events pair up, and an honest peer is still served).
//
//   const Row rows[] = {dropped("closes after its hello", after(1, Ending::kClose))};
//   for (const Row& row : rows) run_dialling_peer_row(target, row);
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "hostile/hostile_peer.h"
#include "hostile/member_host.h"

namespace zor::daemon::testing {

enum class Expect {
  kRegistered,  // the host registers the connection with "home" proven
  kDropped,     // the host drops it unregistered; a dial fails with the seed-proof failure
  kFailed,      // a dial fails for whatever reason but its time-out
  kEither,      // a race the peer cannot steer: registered or dropped, never anything else
};

struct Row {
  std::string name;
  Script script;
  Expect expect;
  // With kRegistered: what the host's bundle was handed by this peer (unchecked when absent).
  std::optional<int> sunk = std::nullopt;
  std::optional<std::size_t> adopted = std::nullopt;
};

// Table shorthands.
Row registered(std::string name, Script script, std::optional<int> sunk,
               std::optional<std::size_t> adopted);
Row dropped(std::string name, Script script);
Row failed(std::string name, Script script);
Row either(std::string name, Script script);

// The host never closes a connection it registered, so a close from it (application code 0,
// as when it releases the connection) is how a peer sees that it was dropped.
void expect_closed_by_host(const PeerEnd& end);

// The peer dials `target` (which has a recording bundle and no connection) and plays the row.
void run_dialling_peer_row(MemberHost& target, const Row& row);

// `target` dials the peer, which accepts and plays the row.
void run_accepting_peer_row(MemberHost& target, const Row& row);

}  // namespace zor::daemon::testing
