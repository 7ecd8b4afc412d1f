#include "host/conn_road.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include "history/stream_tasks.h"
#include "status/status_line.h"
#include "zor/daemon/host/runtime.h"
#include "zor/daemon/seedproof/seed_proof_exchange.h"

namespace zor::daemon {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::mesh::MeshRole;

constexpr const char* kNotAMember = "seed-proof failed: peer is not a subnet member";

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// True once the task was asked to stop (its time-out passed): nothing may be registered then.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Decoded once per connection (a square root modulo p): the exchange and the registration both
// take it from here.
proto::NodePublicKey remote_key_of(const quic::Connection& conn) {
  auto key = proto::NodePublicKey::from_bytes(conn.remote_key());
  if (!key) {
    internal::write_status_line(
        "a connection's remote endpoint identifier is always a valid ed25519 public key: " +
        key.error().debug_string() + "\n");
    std::abort();
  }
  return *key;
}

asio::awaitable<void> watch_connection_close(quic::Connection conn, std::string remote_id_hex,
                                             std::shared_ptr<NetHostShared> shared,
                                             std::uint64_t conn_id) {
  auto closed = co_await conn.closed();
  // The host is going away (its own close ended the connection): nothing more is reported.
  if (!closed || shared->stopping.load(std::memory_order_acquire)) co_return;
  {
    std::lock_guard lock(shared->conns_mutex);
    shared->conns.erase(conn_id);
  }
  std::lock_guard lock(shared->events_mutex);
  shared->events.push_event("disconnected", conn_id, remote_id_hex);
}

struct IncomingSnapshot {
  std::shared_ptr<NetHostShared> shared;
  std::shared_ptr<PairingSlot> pairing;
  std::optional<SubnetsProvider> subnets;
  std::optional<HandlerBundle> bundle;
  store::Json own_address;
  proto::NodePublicKey own_key;
};

asio::awaitable<void> handle_incoming(quic::Connection conn, IncomingSnapshot snapshot) {
  // Spawning starts a task inline, up to its first wait; the provider below and the pairing
  // responder's store reads would then hold the accept loop. The rest runs in a handler of its
  // own on this connection's strand.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (conn.alpn() == kProtoPair) {
    co_await serve_pairing(std::move(conn), snapshot.own_key, std::move(snapshot.pairing));
    co_return;
  }
  snapshot.pairing.reset();
  const proto::NodePublicKey peer_key = remote_key_of(conn);
  if (!snapshot.subnets) {
    register_connection(snapshot.shared, std::move(conn), peer_key, {});
    co_return;
  }
  std::vector<SubnetMembership> memberships = (**snapshot.subnets)();
  // A peer that stops answering would otherwise hold this task (and, with keep-alives, the
  // connection) for ever: the exchange gets the same bound as a dial.
  auto proven = co_await (run_seed_proof(conn, snapshot.own_key, peer_key, MeshRole::Acceptor,
                                         std::move(memberships), std::move(snapshot.bundle),
                                         std::move(snapshot.own_address)) ||
                          sleep_for(snapshot.shared->exchange_timeout()));
  if (proven.index() != 0 || !std::get<0>(proven)) co_return;  // released unregistered: closed
  register_connection(snapshot.shared, std::move(conn), peer_key, std::move(*std::get<0>(proven)));
}

}  // namespace

asio::awaitable<void> accept_loop(AcceptContext context) {
  for (;;) {
    auto incoming = co_await net::accept_incoming(context.endpoint);
    if (!incoming) co_return;  // the endpoint closed
    IncomingSnapshot snapshot{
        context.shared,
        context.pairing,
        context.subnets,
        context.handlers->snapshot(),
        own_address_json(*context.endpoint, context.own_key),
        context.own_key,
    };
    // A strand of its own: exchanges of different connections run at once, on either worker.
    Runtime::spawn(asio::make_strand(*context.shared->context),
                   handle_incoming(std::move(*incoming), std::move(snapshot)));
  }
}

asio::awaitable<std::expected<DialOutcome, HostError>> dial_and_prove(DialContext context) {
  auto conn = co_await net::connect_net(context.endpoint, std::move(context.peer));
  if (!conn) co_return std::unexpected(HostError::other(conn.error().to_string()));
  const proto::NodePublicKey peer_key = remote_key_of(*conn);
  std::optional<StringSet> proven;
  if (!context.subnets) {
    proven.emplace();
  } else {
    std::vector<SubnetMembership> memberships = (**context.subnets)();
    proven = co_await run_seed_proof(*conn, context.own_key, peer_key, MeshRole::Dialer,
                                     std::move(memberships), std::move(context.bundle),
                                     std::move(context.own_address));
    if (!proven) co_return std::unexpected(HostError::other(kNotAMember));
  }
  // The time-out may have passed while the exchange finished: then the dial has already failed
  // and the connection must not be registered. No suspension point follows this check.
  if (co_await cancelled()) co_return std::unexpected(HostError::other("dial abandoned"));
  co_return register_connection(context.shared, std::move(*conn), peer_key, std::move(*proven));
}

asio::awaitable<std::expected<DialOutcome, HostError>> dial_with_timeout(
    std::chrono::milliseconds timeout, DialContext context) {
  auto outcome = co_await (dial_and_prove(std::move(context)) || sleep_for(timeout));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(
      HostError::other("broker QUIC op exceeded the " + duration_text(timeout) +
                       " bound (peer unresponsive) — failing as an ordinary per-peer error"));
}

DialOutcome register_connection(const std::shared_ptr<NetHostShared>& shared, quic::Connection conn,
                                const proto::NodePublicKey& peer_key, StringSet proven) {
  const std::string remote_id_hex = peer_key.to_hex();
  const std::uint64_t conn_id = shared->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(shared->conns_mutex);
    shared->conns.insert_or_assign(conn_id, ConnEntry{conn, remote_id_hex, std::move(proven)});
  }
  {
    std::lock_guard lock(shared->events_mutex);
    shared->events.push_event("connected", conn_id, remote_id_hex);
  }
  Runtime::spawn(asio::make_strand(*shared->context),
                 watch_connection_close(conn, remote_id_hex, shared, conn_id));
  Runtime::spawn(asio::make_strand(*shared->context),
                 connection_stream_task(std::move(conn), remote_id_hex, shared, conn_id));
  return {conn_id, remote_id_hex};
}

store::Json own_address_json(const quic::Endpoint& endpoint, const proto::NodePublicKey& own_key) {
  return net::endpoint_addr(endpoint, own_key).to_json();
}

std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction + "s";
}

}  // namespace zor::daemon
