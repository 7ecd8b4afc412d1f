/*
 * Runs one seed-proof conversation over a single bidirectional stream, from the dialer's side or
 * the acceptor's. Both sides trade hellos with nonces and subnet names, build the same contexts
 * from them, trade one proofs message per common subnet, judge what came in, and then go through
 * the roster and seed phases. The steps are mirrored: where the dialer writes first, the acceptor
 * reads first, so a step moved on one side must move on the other too. A failure before judging
 * ends the exchange with nothing, while the later phases report no failure and leave the result as
 * judged.
 */
#include <algorithm>
#include <span>
#include <utility>
#include <variant>

#include "seedproof/seedproof_frames.h"
#include "seedproof/seedproof_judge.h"
#include "seedproof/seedproof_phases.h"
#include "seedproof/seedproof_sides.h"
#include "zor/daemon/seedproof/seed_proof_exchange.h"

namespace zor::daemon {
namespace {

using net::mesh::MeshRole;
using net::mesh::ProofEntry;
using net::mesh::SeedProofMessage;

// Two g++ 12 faults shape the coroutines of this exchange: a braced temporary inside a co_await
// expression is destroyed twice, and a co_await inside an if condition can lay the condition's
// variable out in front of the coroutine frame's header, so the frame is resumed 8 bytes off.
// Awaited calls therefore take named values, and awaited results land in named locals.
asio::awaitable<bool> write_message(quic::SendStream& send, const SeedProofMessage& message) {
  Bytes payload = net::mesh::encode_seed_proof_message(message);
  co_return co_await write_seedproof_frame(send, std::move(payload));
}

// Nothing for a frame that does not arrive, does not decode or is another kind of message.
template <typename Kind>
asio::awaitable<std::optional<Kind>> read_message(SeedProofRecv& recv) {
  auto payload = co_await read_seedproof_frame(recv, SEEDPROOF_FRAME_MAX);
  if (!payload) co_return std::nullopt;
  auto message = net::mesh::decode_seed_proof_message(*payload);
  if (!message) co_return std::nullopt;
  // The pointer aims into the local `message`, so the value is moved out before the coroutine
  // ends.
  Kind* kind = std::get_if<Kind>(&message->value);
  if (kind == nullptr) co_return std::nullopt;
  co_return std::move(*kind);
}

// The reader pairs messages with subnets by position alone, so these must go out in context order,
// one for each context. The first failed write stops the loop, since a gap would shift every later
// message onto the wrong subnet.
asio::awaitable<bool> write_own_proofs(quic::SendStream& send,
                                       const std::vector<SubnetProofContexts>& contexts,
                                       MeshRole own_role) {
  for (const SubnetProofContexts& subnet : contexts) {
    const SeedProofMessage proofs{SeedProofMessage::Proofs{own_seed_proofs(subnet, own_role)}};
    const bool written = co_await write_message(send, proofs);
    if (!written) co_return false;
  }
  co_return true;
}

// One proofs message per context, in context order.
asio::awaitable<std::optional<std::vector<std::vector<ProofEntry>>>> read_peer_proofs(
    SeedProofRecv& recv, std::size_t count) {
  std::vector<std::vector<ProofEntry>> all;
  all.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto proofs = co_await read_message<SeedProofMessage::Proofs>(recv);
    if (!proofs) co_return std::nullopt;
    all.push_back(std::move(proofs->entries));
  }
  co_return all;
}

// Keeps the names found in the index, sorted and without duplicates. With a and b in the index,
// the names b, a, x, b become b, a, b, then a, b, b after the sort, and finally a, b.
std::vector<std::string> common_subnets(std::vector<std::string> names,
                                        const MembershipIndex& index) {
  std::erase_if(names, [&index](const std::string& name) { return !index.contains(name); });
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::ranges::sort(names);
  auto [first, last] = std::ranges::unique(names);
  names.erase(first, last);
  return names;
}

}  // namespace

// The arguments are taken by value so that the coroutine frame owns them across every suspension;
// the phases borrow them by reference and are awaited before this frame ends.
asio::awaitable<std::optional<StringSet>> run_seed_proof_dialer(
    quic::SendStream send, quic::RecvStream recv_stream, std::string peer_id,
    proto::NodePublicKey dialer_key, proto::NodePublicKey acceptor_key, MembershipIndex index,
    std::vector<SubnetMembership> memberships, std::optional<HandlerBundle> bundle,
    store::Json own_address) {
  SeedProofRecv recv{std::move(recv_stream)};
  const net::mesh::Nonce dialer_nonce = random_nonce();
  std::vector<std::string> names;
  for (const SubnetMembership& membership : memberships) names.push_back(membership.name);
  const SeedProofMessage hello{
      SeedProofMessage::Hello{.nonce = dialer_nonce, .names = std::move(names)}};
  const bool hello_written = co_await write_message(send, hello);
  if (!hello_written) co_return std::nullopt;

  auto reply = co_await read_message<SeedProofMessage::Hello>(recv);
  if (!reply) co_return std::nullopt;
  if (reply->names.empty()) {
    send.finish();
    co_return std::nullopt;
  }
  // The reply's names, in the reply's order, decide the contexts. The acceptor builds its own from
  // that same list, which is what lines the proofs messages up on both sides.
  auto contexts = build_proof_contexts(reply->names, index, dialer_key, acceptor_key, dialer_nonce,
                                       reply->nonce);
  if (!contexts) {  // the reply names a subnet this node does not hold
    send.finish();
    co_return std::nullopt;
  }

  const bool proofs_written = co_await write_own_proofs(send, *contexts, MeshRole::Dialer);
  if (!proofs_written) co_return std::nullopt;
  auto peer_entries = co_await read_peer_proofs(recv, contexts->size());
  if (!peer_entries) co_return std::nullopt;
  // The peer made its tags under its own role, so they are checked as the acceptor's, not with the
  // role used for writing.
  const SeedProofOutcome outcome =
      judge_peer_proofs(*contexts, *peer_entries, MeshRole::Acceptor, peer_id, bundle);

  // Neither payload carries a mark of its kind, so roster first and seeds second is a fixed order
  // that the acceptor follows as well.
  co_await exchange_roster_dialer(send, recv, bundle, own_address, outcome.proven);
  co_await push_seeds_dialer(send, recv, bundle, outcome.toveled, index, outcome.proven);
  send.finish();
  co_return seed_proof_result(outcome);
}

asio::awaitable<std::optional<StringSet>> run_seed_proof_acceptor(
    quic::SendStream send, quic::RecvStream recv_stream, std::string peer_id,
    proto::NodePublicKey dialer_key, proto::NodePublicKey acceptor_key, MembershipIndex index,
    std::optional<HandlerBundle> bundle, store::Json own_address) {
  SeedProofRecv recv{std::move(recv_stream)};
  auto dialer_hello = co_await read_message<SeedProofMessage::Hello>(recv);
  if (!dialer_hello) co_return std::nullopt;
  std::vector<std::string> common = common_subnets(std::move(dialer_hello->names), index);
  const net::mesh::Nonce acceptor_nonce = random_nonce();
  // The hello goes out even when nothing is common: the empty list is how the dialer learns that
  // no proofs will follow. The names are copied because the contexts below need them again.
  const SeedProofMessage hello{SeedProofMessage::Hello{.nonce = acceptor_nonce, .names = common}};
  const bool hello_written = co_await write_message(send, hello);
  if (!hello_written) co_return std::nullopt;
  if (common.empty()) {
    send.finish();
    co_return std::nullopt;
  }
  // Every common name is in the index, so the contexts are always there.
  auto contexts = build_proof_contexts(common, index, dialer_key, acceptor_key, dialer_hello->nonce,
                                       acceptor_nonce);
  if (!contexts) co_return std::nullopt;

  // Reading comes before writing here because the dialer sends all its proofs before it reads any.
  auto peer_entries = co_await read_peer_proofs(recv, contexts->size());
  if (!peer_entries) co_return std::nullopt;
  const bool proofs_written = co_await write_own_proofs(send, *contexts, MeshRole::Acceptor);
  if (!proofs_written) co_return std::nullopt;
  const SeedProofOutcome outcome =
      judge_peer_proofs(*contexts, *peer_entries, MeshRole::Dialer, peer_id, bundle);

  co_await exchange_roster_acceptor(send, recv, bundle, own_address, outcome.proven);
  co_await push_seeds_acceptor(send, recv, bundle, outcome.toveled, index, outcome.proven);
  send.finish();
  co_return seed_proof_result(outcome);
}

// Opens the stream as dialer or accepts it as acceptor, then hands over to that side's coroutine.
// Nothing comes back when no stream could be had.
asio::awaitable<std::optional<StringSet>> run_seed_proof(
    quic::Connection conn, proto::NodePublicKey own_key, proto::NodePublicKey peer_key,
    net::mesh::MeshRole role, std::vector<SubnetMembership> memberships,
    std::optional<HandlerBundle> bundle, store::Json own_address) {
  std::string peer_id = peer_key.to_hex();
  // Built before `memberships` is moved away below. The acceptor needs only this index, while the
  // dialer also takes the list to name its subnets in the hello.
  MembershipIndex index = make_membership_index(memberships);

  if (role == MeshRole::Dialer) {
    auto stream = co_await conn.open_bi();
    if (!stream) co_return std::nullopt;
    co_return co_await run_seed_proof_dialer(
        std::move(stream->send), std::move(stream->recv), std::move(peer_id), own_key, peer_key,
        std::move(index), std::move(memberships), std::move(bundle), std::move(own_address));
  }
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return std::nullopt;
  // The keys swap places compared with the dialer's call: the dialer's key goes first on both
  // sides, and here that is the peer's. Otherwise the two sides would compute different tags.
  co_return co_await run_seed_proof_acceptor(
      std::move(stream->send), std::move(stream->recv), std::move(peer_id), peer_key, own_key,
      std::move(index), std::move(bundle), std::move(own_address));
}

}  // namespace zor::daemon
