/*
 * Decides what a peer has shown about each common subnet. build_proof_contexts turns the seeds
 * held here into contexts, own_seed_proofs makes this node's tags from them, and judge_peer_proofs
 * checks the peer's tags against the same contexts. Each match is then weighed with the revocation
 * verdict and lands in the proven set, in the list of subnets owed a seed, or nowhere. Contexts
 * and entry lists are tied together by position, so their order must be kept from building to
 * judging.
 */
#include "seedproof/seedproof_judge.h"

#include <algorithm>

#include "zor/proto/crypto.h"

namespace zor::daemon {

using net::mesh::MeshRole;
using net::mesh::ProofEntry;

// The epoch goes into both the context and the key derivation, so seed and epoch must belong
// together; a seed paired with another epoch gives tags the peer cannot match.
ProofContext proof_context(std::span<const std::uint8_t> seed, const std::string& subnet,
                           std::uint64_t epoch, const proto::NodePublicKey& dialer_key,
                           const proto::NodePublicKey& acceptor_key,
                           const net::mesh::Nonce& dialer_nonce,
                           const net::mesh::Nonce& acceptor_nonce) {
  return ProofContext{
      .context = {.subnet = subnet,
                  .epoch = epoch,
                  .dialer_key = dialer_key,
                  .acceptor_key = acceptor_key,
                  .dialer_nonce = dialer_nonce,
                  .acceptor_nonce = acceptor_nonce},
      .key = net::mesh::derive_mesh_key(seed, subnet, epoch),
  };
}

// Uses the epoch stored with the previous seed rather than the current epoch minus one, so the two
// need not be neighbours.
ProofContext previous_proof_context(const PreviousSeed& previous, const std::string& subnet,
                                    const proto::NodePublicKey& dialer_key,
                                    const proto::NodePublicKey& acceptor_key,
                                    const net::mesh::Nonce& dialer_nonce,
                                    const net::mesh::Nonce& acceptor_nonce) {
  return proof_context(previous.seed, subnet, previous.epoch, dialer_key, acceptor_key,
                       dialer_nonce, acceptor_nonce);
}

std::optional<std::vector<SubnetProofContexts>> build_proof_contexts(
    const std::vector<std::string>& names, const MembershipIndex& index,
    const proto::NodePublicKey& dialer_key, const proto::NodePublicKey& acceptor_key,
    const net::mesh::Nonce& dialer_nonce, const net::mesh::Nonce& acceptor_nonce) {
  std::vector<SubnetProofContexts> all;
  all.reserve(names.size());
  for (const std::string& name : names) {
    auto found = index.find(name);
    // One unknown name refuses the whole list. Skipping it would leave fewer contexts than the
    // peer has and shift the pairing by position.
    if (found == index.end()) return std::nullopt;
    const SubnetMembership& membership = found->second;
    std::optional<ProofContext> previous;
    if (membership.previous) {
      previous = previous_proof_context(*membership.previous, name, dialer_key, acceptor_key,
                                        dialer_nonce, acceptor_nonce);
    }
    all.push_back(SubnetProofContexts{
        .subnet = name,
        .current = proof_context(membership.seed, name, membership.epoch, dialer_key, acceptor_key,
                                 dialer_nonce, acceptor_nonce),
        .previous = std::move(previous),
    });
  }
  return all;
}

// A node at epoch 7 that still keeps the seed of epoch 6 sends the entries 7 and 6; without a
// previous seed it sends 7 alone. The second entry is what lets a peer still at epoch 6 recognise
// this node.
std::vector<ProofEntry> own_seed_proofs(const SubnetProofContexts& contexts, MeshRole own_role) {
  auto entry_for = [own_role](const ProofContext& proof) {
    return ProofEntry{
        .epoch = proof.context.epoch,
        .tag = net::mesh::seed_proof_mac(proof.context, proof.key, own_role),
    };
  };
  std::vector<ProofEntry> entries{entry_for(contexts.current)};
  if (contexts.previous) entries.push_back(entry_for(*contexts.previous));
  return entries;
}

namespace {

bool some_entry_proves(const ProofContext& proof, std::span<const ProofEntry> entries,
                       MeshRole peer_role) {
  return std::ranges::any_of(entries, [&](const ProofEntry& entry) {
    // The epoch is compared first, so a tag is verified only for an entry that claims this
    // context's epoch. An empty list proves nothing.
    return entry.epoch == proof.context.epoch &&
           net::mesh::verify_seed_proof(proof.context, proof.key, peer_role, entry.tag);
  });
}

}  // namespace

bool matches_current_proof(const SubnetProofContexts& contexts, std::span<const ProofEntry> entries,
                           MeshRole peer_role) {
  return some_entry_proves(contexts.current, entries, peer_role);
}

bool matches_previous_proof(const SubnetProofContexts& contexts,
                            std::span<const ProofEntry> entries, MeshRole peer_role) {
  return contexts.previous && some_entry_proves(*contexts.previous, entries, peer_role);
}

// Take a node at epoch 7 that keeps 6, with seeds shared by both sides. A peer sending 8 and 7
// matches current only, one sending 7 and 6 matches both, one sending 6 and 5 matches previous
// only, and one sending 9 and 8 matches neither.
PeerProofMatch match_peer_proofs(const SubnetProofContexts& contexts,
                                 std::span<const ProofEntry> entries, MeshRole peer_role) {
  return PeerProofMatch{
      .current_matched = matches_current_proof(contexts, entries, peer_role),
      .previous_matched = matches_previous_proof(contexts, entries, peer_role),
  };
}

SeedProofClass classify_peer_proof(bool current_matched, bool previous_matched,
                                   std::optional<RevocationVerdict> verdict) {
  switch (verdict.value_or(RevocationVerdict::NotRevoked)) {
    case RevocationVerdict::NotRevoked:
      // Current is tested first, so a peer that matches both seeds is Proven and gets no seed
      // pushed.
      if (current_matched) return SeedProofClass::Proven;
      return previous_matched ? SeedProofClass::Toveled : SeedProofClass::Ignored;
    case RevocationVerdict::Revoked:
      return SeedProofClass::Ignored;
    case RevocationVerdict::CurrentOnly:
      // A peer that shows only the previous seed is Ignored here instead of Toveled, which keeps
      // the current seed from being pushed to it.
      return current_matched ? SeedProofClass::Proven : SeedProofClass::Ignored;
  }
  // A verdict byte outside the three known values grants nothing.
  return SeedProofClass::Ignored;
}

SeedProofOutcome judge_peer_proofs(const std::vector<SubnetProofContexts>& contexts,
                                   const std::vector<std::vector<ProofEntry>>& peer_entries,
                                   MeshRole peer_role, const std::string& peer_id,
                                   const std::optional<HandlerBundle>& bundle) {
  SeedProofOutcome outcome;
  // Within the exchange both lists have the same length; the minimum keeps the indexing in range
  // for other callers.
  const std::size_t pairs = std::min(contexts.size(), peer_entries.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const SubnetProofContexts& subnet = contexts[i];
    const PeerProofMatch match = match_peer_proofs(subnet, peer_entries[i], peer_role);
    // Stays empty without a bundle or without a revocation check in it, and classify_peer_proof
    // then goes by the matches alone.
    std::optional<RevocationVerdict> verdict;
    if (bundle && bundle->is_revoked) verdict = (*bundle->is_revoked)(subnet.subnet, peer_id);
    switch (classify_peer_proof(match.current_matched, match.previous_matched, verdict)) {
      case SeedProofClass::Proven:
        outcome.proven.insert(subnet.subnet);
        break;
      case SeedProofClass::Toveled:
        outcome.toveled.push_back(subnet.subnet);
        break;
      case SeedProofClass::Ignored:
        break;
    }
  }
  return outcome;
}

// The two empty-looking results differ: no value means the peer showed nothing that counts, while
// an empty set means it is owed at least one seed.
std::optional<StringSet> seed_proof_result(const SeedProofOutcome& outcome) {
  if (outcome.proven.empty() && outcome.toveled.empty()) return std::nullopt;
  return outcome.proven;
}

// Each side draws one nonce per exchange. Both nonces enter every context, so tags made for one
// exchange do not fit another.
net::mesh::Nonce random_nonce() {
  net::mesh::Nonce nonce;
  proto::random_bytes(nonce);
  return nonce;
}

}  // namespace zor::daemon
