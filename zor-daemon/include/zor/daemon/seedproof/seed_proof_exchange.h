// The seed-proof exchange that every mesh connection runs before it is registered: on the
// connection's first bidirectional stream the two nodes name their subnets, prove with HMAC tags
// that they hold the common subnets' seeds, and judge each other's proofs. With a handler bundle
// the same stream then carries a roster exchange and a seed push to a peer one epoch behind.
//
//   std::optional<StringSet> proven = co_await run_seed_proof(
//       conn, own_key, peer_key, net::mesh::MeshRole::Dialer, (*subnets)(), bundle, own_address);
//   if (!proven) fail("seed-proof failed: peer is not a subnet member");
//
// The exchange has no timer of its own: a caller bounds it with `op || timer` (every wait in it
// is a QUIC operation that honours cancellation). It keeps nothing after it returns and leaves the
// connection open. The bundle's callables run synchronously on the thread that runs the
// exchange, with no lock held.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <vector>

#include "zor/daemon/host/net_types.h"
#include "zor/net/mesh/seed_proof.h"
#include "zor/proto/identity.h"
#include "zor/quic/connection/connection.h"
#include "zor/store/json.h"

namespace zor::daemon {

// The largest frame payload on a seed-proof stream, in both directions.
inline constexpr std::size_t SEEDPROOF_FRAME_MAX = 65536;

// The subnets the peer proved with this node's current seed, or nothing when the peer proved no
// common subnet and was pushed no seed, or the exchange failed. A present but empty set means the
// peer was only one epoch behind. The dialer opens the stream; the acceptor accepts it.
// `peer_key` is the connection's remote key, which the caller decodes once for the connection.
asio::awaitable<std::optional<StringSet>> run_seed_proof(
    quic::Connection conn, proto::NodePublicKey own_key, proto::NodePublicKey peer_key,
    net::mesh::MeshRole role, std::vector<SubnetMembership> memberships,
    std::optional<HandlerBundle> bundle, store::Json own_address);

}  // namespace zor::daemon
