/*
 * Carries out the roster exchange and then the seed push, once the proofs have been judged. In
 * both phases the dialer writes and then reads, while the acceptor reads and then writes, so each
 * waits for a message the other is about to send. What arrives is cut down to the subnets the peer
 * has proven before a bundle callback sees it. Without a bundle a phase returns at once and
 * touches no stream.
 */
#include "seedproof/seedproof_phases.h"

#include <utility>

#include "seedproof/seedproof_codec.h"
#include "zor/daemon/seedproof/seed_proof_exchange.h"

// Awaited calls take named values and awaited results land in named locals, never in a
// condition (see seedproof_exchange.cc on g++ 12).
namespace zor::daemon {
namespace {

RosterSnapshot own_snapshot(const HandlerBundle& bundle, const StringSet& proven,
                            const store::Json& own_address) {
  // An empty snapshot is still sent, as two zero counts, so the peer's read is answered.
  if (!bundle.roster_provider) return {};
  return (*bundle.roster_provider)(proven, own_address);
}

// Reads the peer's roster message and hands the part about proven subnets to the sink; a
// missing or refused message reaches no sink.
asio::awaitable<void> receive_roster(SeedProofRecv& recv, const HandlerBundle& bundle,
                                     const StringSet& proven) {
  // A failed read marks `recv` as stopped, so the seed phase's read fails at once too. A payload
  // that merely does not decode was a whole frame, and the seed push after it can still be read.
  auto payload = co_await read_seedproof_frame(recv, SEEDPROOF_FRAME_MAX);
  if (!payload) co_return;
  auto snapshot = decode_roster_exchange(*payload);
  if (!snapshot) co_return;
  RosterSnapshot kept;
  for (store::RosterEntry& member : snapshot->members) {
    if (proven.contains(member.subnet)) kept.members.push_back(std::move(member));
  }
  for (store::Tombstone& tombstone : snapshot->tombstones) {
    if (proven.contains(tombstone.subnet)) kept.tombstones.push_back(std::move(tombstone));
  }
  // The sink is called even when the filter left both lists empty.
  if (bundle.roster_sink) (*bundle.roster_sink)(std::move(kept));
}

// Seeds are taken from proven subnets, which is the case of a node that is behind. At epoch 7
// facing a peer at 8, the peer's entry for 7 proves the subnet here, while this node's entry for 7
// matches only the peer's previous seed, so the peer pushes seed 8.
asio::awaitable<void> receive_seeds(SeedProofRecv& recv, const HandlerBundle& bundle,
                                    const StringSet& proven) {
  auto payload = co_await read_seedproof_frame(recv, SEEDPROOF_FRAME_MAX);
  if (!payload) co_return;
  auto entries = decode_seed_push(*payload);
  if (!entries) co_return;
  for (const SeedPushEntry& entry : *entries) {
    if (!proven.contains(entry.subnet) || !bundle.adopt_seed) continue;
    (*bundle.adopt_seed)(entry.subnet, entry.seed, entry.epoch);
  }
}

// With nobody behind, the payload is a lone zero count and is sent all the same, because the other
// side waits for one seed message.
asio::awaitable<bool> send_seeds(quic::SendStream& send, const std::vector<std::string>& toveled,
                                 const MembershipIndex& index) {
  Bytes payload = encode_seed_push(build_seed_push(toveled, index));
  const bool written = co_await write_seedproof_frame(send, std::move(payload));
  co_return written;
}

}  // namespace

asio::awaitable<void> exchange_roster_dialer(quic::SendStream& send, SeedProofRecv& recv,
                                             const std::optional<HandlerBundle>& bundle,
                                             const store::Json& own_address,
                                             const StringSet& proven) {
  if (!bundle) co_return;
  Bytes payload = roster_exchange_payload(own_snapshot(*bundle, proven, own_address));
  const bool written = co_await write_seedproof_frame(send, std::move(payload));
  if (!written) co_return;
  co_await receive_roster(recv, *bundle, proven);
}

asio::awaitable<void> exchange_roster_acceptor(quic::SendStream& send, SeedProofRecv& recv,
                                               const std::optional<HandlerBundle>& bundle,
                                               const store::Json& own_address,
                                               const StringSet& proven) {
  if (!bundle) co_return;
  // The outcome of this read is not looked at, so the own roster goes out even after a refused
  // message. The provider runs after the sink has returned.
  co_await receive_roster(recv, *bundle, proven);
  Bytes payload = roster_exchange_payload(own_snapshot(*bundle, proven, own_address));
  co_await write_seedproof_frame(send, std::move(payload));
}

asio::awaitable<void> push_seeds_dialer(quic::SendStream& send, SeedProofRecv& recv,
                                        const std::optional<HandlerBundle>& bundle,
                                        const std::vector<std::string>& toveled,
                                        const MembershipIndex& index, const StringSet& proven) {
  if (!bundle) co_return;
  const bool written = co_await send_seeds(send, toveled, index);
  // If the push could not be written, the peer's seeds are not waited for.
  if (!written) co_return;
  co_await receive_seeds(recv, *bundle, proven);
}

asio::awaitable<void> push_seeds_acceptor(quic::SendStream& send, SeedProofRecv& recv,
                                          const std::optional<HandlerBundle>& bundle,
                                          const std::vector<std::string>& toveled,
                                          const MembershipIndex& index, const StringSet& proven) {
  if (!bundle) co_return;
  co_await receive_seeds(recv, *bundle, proven);
  co_await send_seeds(send, toveled, index);
}

}  // namespace zor::daemon
