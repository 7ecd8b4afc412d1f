/*
 * Connects the public Endpoint, called from application code, to the core whose state lives on a
 * strand. Work that may have to wait is an object whose poll() gives a result or registers with a
 * wait set and returns nothing; async_pending() runs it against the core. connect() picks between
 * dialling at once and asking the address lookup first, and both ways end in a ConnectOp. Relays
 * and the lookup are set after bind(), and each connect() goes by what is set when it is called.
 */
#include "zor/quic/endpoint/endpoint.h"

#include <asio/this_coro.hpp>

#include "quic/connection/handles.h"
#include "quic/connection/pending.h"
#include "quic/endpoint/connect_op.h"
#include "quic/endpoint/endpoint_core.h"
#include "quic/endpoint/interfaces.h"
#include "quic/relay/relay_set.h"

namespace zor::quic {

namespace detail {

namespace {

struct AcceptOp {
  using Result = quic::Result<Connection>;
  std::shared_ptr<EndpointCore> core;

  // The queue is checked before the closed flag, so a connection still waiting is handed over
  // rather than answered with an error. Registering comes last; as all of this runs on the strand,
  // no wake-up can fall between the checks and the registration.
  std::optional<Result> poll(Pending& self) {
    if (auto conn = core->next_accepted()) return HandleAccess::connection(std::move(conn));
    if (core->closed()) return std::unexpected(Error{ErrorCode::kEndpointClosed, {}});
    self.wait_on(core->accept_waiters());
    return std::nullopt;
  }
  Result cancel() { return std::unexpected(Error{ErrorCode::kCancelled, {}}); }
};

// Whether a bound socket can send to one of the peer's addresses (one of the same family).
bool has_usable_address(const EndpointCore& core, const PeerAddress& peer) {
  // Only the family is compared: an IPv6 peer address counts as soon as one IPv6 socket is bound,
  // whatever the routes. An empty list gives false, which sends connect() to the lookup if there
  // is one.
  for (const auto& address : peer.addresses) {
    for (const auto& local : core.local_endpoints()) {
      if (local.address().is_v6() == address.address().is_v6()) return true;
    }
  }
  return false;
}

// The parameters are taken by value because the coroutine outlives the connect() call that made
// it; its frame must own the core, the lookup and the peer while it is suspended.
asio::awaitable<Result<Connection>> connect_after_lookup(std::shared_ptr<EndpointCore> core,
                                                         std::shared_ptr<AddressLookup> lookup,
                                                         PeerAddress peer, std::string alpn) {
  std::vector<asio::ip::udp::endpoint> found = co_await lookup->lookup(peer.key);
  // The lookup returns only a list, which cannot say that the wait was cancelled. Without this
  // check a cancelled connect would go on to dial.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(Error{ErrorCode::kCancelled, {}});
  }
  // Nothing found: this endpoint's own relays are the last chance, when it has any.
  if (found.empty() && core->relays() == nullptr) {
    co_return std::unexpected(
        Error{ErrorCode::kNoAddress, "the peer has no usable address and the lookup found none"});
  }
  // Replacing the peer's own addresses loses nothing, since connect() comes here only when none of
  // them was usable. The list may be empty at this point; the dial then rests on this endpoint's
  // relays.
  peer.addresses = std::move(found);
  ConnectOp op(core, std::move(peer), std::move(alpn));
  co_return co_await async_pending(core, std::move(op));
}

struct StatsOp {
  using Result = EndpointStats;
  std::shared_ptr<EndpointCore> core;

  std::optional<Result> poll(Pending&) {
    EndpointStats stats = core->stats();
    // Not counting this operation itself.
    if (stats.waiting_operations > 0) --stats.waiting_operations;
    return stats;
  }
  // The result type has no room for an error, so a cancelled call answers with a snapshot as well.
  Result cancel() { return core->stats(); }
};

}  // namespace

}  // namespace detail

Result<std::shared_ptr<Endpoint>> Endpoint::bind(const asio::any_io_executor& executor,
                                                 const SecretKeyBytes& secret,
                                                 std::vector<BindAddress> addresses,
                                                 std::vector<std::string> alpns,
                                                 const TransportConfig& config) {
  auto core = detail::EndpointCore::create(executor, secret, std::move(addresses), std::move(alpns),
                                           config);
  if (!core) return std::unexpected(core.error());
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(*core)));
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

// The posted close holds its own reference to the core, so the core outlives this object until
// that handler has run.
Endpoint::~Endpoint() { close(); }

const PublicKeyBytes& Endpoint::public_key() const { return core_->public_key(); }

std::vector<asio::ip::udp::endpoint> Endpoint::local_endpoints() const {
  return core_->local_endpoints();
}

std::vector<asio::ip::udp::endpoint> Endpoint::reachable_addresses() const {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& local : core_->local_endpoints()) {
    if (!local.address().is_unspecified()) {
      out.push_back(local);
      continue;
    }
    for (const auto& address : detail::interface_addresses(local.address().is_v6())) {
      out.emplace_back(address, local.port());
    }
  }
  return out;
}

// Not a coroutine itself: the choice below is made at the call, not when the result is awaited.
asio::awaitable<Result<Connection>> Endpoint::connect(PeerAddress peer, std::string alpn) {
  // A peer that names a relay is reached through it (by an endpoint that uses relays at all);
  // the lookup is for peers that name nothing usable.
  const bool through_relay = !peer.relays.empty() && core_->relays() != nullptr;
  if (lookup_ && !through_relay && !detail::has_usable_address(*core_, peer)) {
    return detail::connect_after_lookup(core_, lookup_, std::move(peer), std::move(alpn));
  }
  return detail::async_pending(core_, detail::ConnectOp(core_, std::move(peer), std::move(alpn)));
}

asio::awaitable<Result<Connection>> Endpoint::accept() {
  return detail::async_pending(core_, detail::AcceptOp{core_});
}

asio::awaitable<EndpointStats> Endpoint::stats() {
  return detail::async_pending(core_, detail::StatsOp{core_});
}

// The core closes later on its strand, the lookup at once on the calling thread. An explicit
// close() is followed by another from the destructor: the core ignores the second, and the
// lookup's close() has to allow it.
void Endpoint::close() {
  core_->close();
  if (lookup_) lookup_->close();
}

// A plain store without a lock, so it must not run alongside connect() or close(). A connect
// already waiting on the former lookup keeps it alive through its own reference.
void Endpoint::set_address_lookup(std::shared_ptr<AddressLookup> lookup) {
  lookup_ = std::move(lookup);
}

Result<void> Endpoint::use_relays(const SecretKeyBytes& secret, std::vector<RelayServer> relays) {
  // Setting relays twice is refused because connections may point at paths inside the first set,
  // which a replacement would destroy.
  if (core_->relays() != nullptr) {
    return std::unexpected(Error{ErrorCode::kInvalidArgument, "the relays are already set"});
  }
  // Nothing is stored until creation succeeded, so after a failure the caller can try again with
  // other relays.
  auto set = detail::RelaySet::create(*core_, secret, relays);
  if (!set) return std::unexpected(set.error());
  core_->set_relays(std::move(*set));
  return {};
}

Result<void> Endpoint::check_relays(const std::vector<RelayServer>& relays) {
  auto checked = detail::check_relays(relays);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

std::optional<std::string> Endpoint::home_relay() const {
  if (const auto* relays = core_->relays()) return relays->home_relay();
  return std::nullopt;
}

}  // namespace zor::quic
