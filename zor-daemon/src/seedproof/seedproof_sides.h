// The two sides of a seed-proof exchange on a stream that is already open. Each owns its stream
// halves and drops them when it returns; the sending half is finished only after a complete
// exchange or when there turned out to be nothing in common, and is otherwise dropped unfinished
// (which resets it), so the peer's later reads fail. The keys come in key order: the dialer's
// first, on both sides.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "seedproof/seedproof_index.h"
#include "zor/daemon/host/net_types.h"
#include "zor/proto/identity.h"
#include "zor/quic/connection/stream.h"
#include "zor/store/json.h"

namespace zor::daemon {

// Sends all its memberships' names; takes the acceptor's reply list as the common list as it
// stands.
asio::awaitable<std::optional<StringSet>> run_seed_proof_dialer(
    quic::SendStream send, quic::RecvStream recv, std::string peer_id,
    proto::NodePublicKey dialer_key, proto::NodePublicKey acceptor_key, MembershipIndex index,
    std::vector<SubnetMembership> memberships, std::optional<HandlerBundle> bundle,
    store::Json own_address);

// Answers with the common list: the dialer's names that it holds, in byte order, each once.
asio::awaitable<std::optional<StringSet>> run_seed_proof_acceptor(
    quic::SendStream send, quic::RecvStream recv, std::string peer_id,
    proto::NodePublicKey dialer_key, proto::NodePublicKey acceptor_key, MembershipIndex index,
    std::optional<HandlerBundle> bundle, store::Json own_address);

}  // namespace zor::daemon
