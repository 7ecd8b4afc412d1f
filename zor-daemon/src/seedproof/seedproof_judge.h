// The proof side of a seed-proof exchange, without any input-output: the contexts of the common
// subnets, this node's proof entries, and the judging of the peer's entries against this node's
// seeds and its revocation check.
//
//   auto contexts = build_proof_contexts(common, index, dialer_key, acceptor_key,
//                                        dialer_nonce, acceptor_nonce);
//   send(own_seed_proofs((*contexts)[0], MeshRole::Dialer));
//   SeedProofOutcome outcome = judge_peer_proofs(*contexts, received, MeshRole::Acceptor,
//                                                peer_id, bundle);
//
// Every context carries the keys and nonces in the same order on both sides (the dialer's
// first), so that both compute the same tags. Any thread may call these; judge_peer_proofs calls
// the bundle's revocation check on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "seedproof/seedproof_index.h"
#include "zor/daemon/host/net_types.h"
#include "zor/net/mesh/seed_proof.h"
#include "zor/proto/identity.h"

namespace zor::daemon {

// A seed-proof context together with the mesh key of its seed; the epoch is the context's.
struct ProofContext {
  net::mesh::SeedProofContext context;
  net::mesh::MeshKey key;
};

struct SubnetProofContexts {
  std::string subnet;
  ProofContext current;
  std::optional<ProofContext> previous;  // absent when the membership keeps no previous seed
};

ProofContext proof_context(std::span<const std::uint8_t> seed, const std::string& subnet,
                           std::uint64_t epoch, const proto::NodePublicKey& dialer_key,
                           const proto::NodePublicKey& acceptor_key,
                           const net::mesh::Nonce& dialer_nonce,
                           const net::mesh::Nonce& acceptor_nonce);

ProofContext previous_proof_context(const PreviousSeed& previous, const std::string& subnet,
                                    const proto::NodePublicKey& dialer_key,
                                    const proto::NodePublicKey& acceptor_key,
                                    const net::mesh::Nonce& dialer_nonce,
                                    const net::mesh::Nonce& acceptor_nonce);

// One entry per name, in the given order; nothing when a name is not in the index.
std::optional<std::vector<SubnetProofContexts>> build_proof_contexts(
    const std::vector<std::string>& names, const MembershipIndex& index,
    const proto::NodePublicKey& dialer_key, const proto::NodePublicKey& acceptor_key,
    const net::mesh::Nonce& dialer_nonce, const net::mesh::Nonce& acceptor_nonce);

// The current entry, then the previous one when there is a previous seed.
std::vector<net::mesh::ProofEntry> own_seed_proofs(const SubnetProofContexts& contexts,
                                                   net::mesh::MeshRole own_role);

// Whether some entry carries the context's epoch and the tag of the side in `peer_role`. Any
// entry may serve, in any position.
bool matches_current_proof(const SubnetProofContexts& contexts,
                           std::span<const net::mesh::ProofEntry> entries,
                           net::mesh::MeshRole peer_role);
bool matches_previous_proof(const SubnetProofContexts& contexts,
                            std::span<const net::mesh::ProofEntry> entries,
                            net::mesh::MeshRole peer_role);

struct PeerProofMatch {
  bool current_matched = false;
  bool previous_matched = false;
  friend bool operator==(const PeerProofMatch&, const PeerProofMatch&) = default;
};

// A peer one epoch ahead proves this node's current seed with its previous entry; a peer one
// epoch behind proves only this node's previous seed, with its current entry.
PeerProofMatch match_peer_proofs(const SubnetProofContexts& contexts,
                                 std::span<const net::mesh::ProofEntry> entries,
                                 net::mesh::MeshRole peer_role);

enum class SeedProofClass : std::uint8_t { Proven = 0, Toveled = 1, Ignored = 2 };

// No verdict (no bundle) counts as NotRevoked. Under Revoked nothing counts; under CurrentOnly
// only the current seed does.
SeedProofClass classify_peer_proof(bool current_matched, bool previous_matched,
                                   std::optional<RevocationVerdict> verdict);

struct SeedProofOutcome {
  std::vector<std::string> toveled;  // subnets to push the current seed to, in context order
  StringSet proven;
};

// Pairs the i-th context with the i-th received entry list, up to the shorter of the two, and
// asks the bundle's revocation check about every pair's subnet, whatever the peer proved.
SeedProofOutcome judge_peer_proofs(
    const std::vector<SubnetProofContexts>& contexts,
    const std::vector<std::vector<net::mesh::ProofEntry>>& peer_entries,
    net::mesh::MeshRole peer_role, const std::string& peer_id,
    const std::optional<HandlerBundle>& bundle);

// Nothing when the peer proved nothing and is owed no seed; otherwise the proven set, which is
// empty for a peer that was only behind.
std::optional<StringSet> seed_proof_result(const SeedProofOutcome& outcome);

// 32 fresh bytes from the operating system's random source.
net::mesh::Nonce random_nonce();

}  // namespace zor::daemon
