// The two phases that follow the judged proofs on a seed-proof stream, each one message each way
// with the dialer's first: the roster exchange (each side's snapshot of members and tombstones)
// and the seed push (the current seed of every subnet the peer is one epoch behind in).
//
// A side without a handler bundle takes no part. What a side receives is passed on only for the
// subnets that the peer proved in this exchange. No failure here is reported or changes the
// exchange's result: a failed write on the dialing side ends that phase without reading, a failed
// read or a refused payload skips the sink or the adopter, and the accepting side always answers.
// The bundle's callables are called synchronously on the calling thread. Every argument is
// borrowed for the call.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "seedproof/seedproof_frames.h"
#include "seedproof/seedproof_index.h"
#include "zor/daemon/host/net_types.h"
#include "zor/quic/connection/stream.h"
#include "zor/store/json.h"

namespace zor::daemon {

asio::awaitable<void> exchange_roster_dialer(quic::SendStream& send, SeedProofRecv& recv,
                                             const std::optional<HandlerBundle>& bundle,
                                             const store::Json& own_address,
                                             const StringSet& proven);
asio::awaitable<void> exchange_roster_acceptor(quic::SendStream& send, SeedProofRecv& recv,
                                               const std::optional<HandlerBundle>& bundle,
                                               const store::Json& own_address,
                                               const StringSet& proven);

asio::awaitable<void> push_seeds_dialer(quic::SendStream& send, SeedProofRecv& recv,
                                        const std::optional<HandlerBundle>& bundle,
                                        const std::vector<std::string>& toveled,
                                        const MembershipIndex& index, const StringSet& proven);
asio::awaitable<void> push_seeds_acceptor(quic::SendStream& send, SeedProofRecv& recv,
                                          const std::optional<HandlerBundle>& bundle,
                                          const std::vector<std::string>& toveled,
                                          const MembershipIndex& index, const StringSet& proven);

}  // namespace zor::daemon
