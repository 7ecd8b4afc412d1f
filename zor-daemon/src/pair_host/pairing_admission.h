// Admission of a joiner after a successful ceremony, and this node's own roster entries, which
// go into the roster before the ceremony so that the lists sent to the joiner name this node.
//
//   upsert_own_entries(roster, subnets, own_key.to_hex());
//   ... the ceremony succeeds ...
//   seed_peer_addr(conn, outcome.joiner_id_hex);
//   merge_joiner_entry(roster, outcome.subnet, outcome.joiner_id_hex, outcome.intro, conn);
//
// Synchronous; they block the calling worker for the file reads and writes. They run inside the
// pairing responder while it holds the pairing slot, the only writer of the roster and the
// peer-address store.
#pragma once

#include <optional>
#include <string_view>

#include "zor/net/pairing/wire.h"
#include "zor/quic/connection/connection.h"
#include "zor/store/json.h"
#include "zor/store/roster_store.h"
#include "zor/store/subnet_store.h"

namespace zor::daemon {

// Enters this node into every subnet of `subnets`, in store order: the host label, the machine
// identifier (each empty when there is none), no address, the pairing clock read once for all
// subnets, and the epoch file's value as lease epoch.
void upsert_own_entries(store::RosterStore& roster, const store::SubnetStore& subnets,
                        std::string_view own_id_hex);

// Merges the joiner's entry: the intro's label and machine identifier (empty without one), its
// address, the pairing clock, lease epoch 0, so that a member already listed keeps its entry.
store::MergeOutcome merge_joiner_entry(store::RosterStore& roster, std::string_view subnet,
                                       std::string_view joiner_id_hex,
                                       const std::optional<net::pairing::JoinerIntro>& intro,
                                       const quic::Connection& conn);

// The connection's remote address record in its JSON form; none when the record holds no
// transport address (the connection closed, for instance).
std::optional<store::Json> joiner_address_json(const quic::Connection& conn);

// Records the joiner's address in the peer-address store. Without an address nothing is
// recorded or printed; a failed save prints "PEER_ADDR_SEED_FAIL:<joiner>: <error>" and
// admission goes on.
void seed_peer_addr(const quic::Connection& conn, std::string_view joiner_id_hex);

}  // namespace zor::daemon
