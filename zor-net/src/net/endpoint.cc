/*
 * Binds QUIC endpoints, opens and accepts connections on them, and converts between address
 * records and the forms the QUIC layer takes. Binding runs in a fixed order: check the relays,
 * bind the sockets, attach the relays, then start the local lookup, which needs the bound
 * addresses. Connecting turns a record into a peer address, while the record builders go the other
 * way, from an endpoint or a live connection. Failures of bind and connect come back as
 * EndpointError; a malformed public key aborts the process instead.
 */
#include "zor/net/endpoint.h"

#include <sodium.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <cstdio>
#include <cstdlib>

#include "mdns/mdns_service.h"

namespace zor::net {

namespace {

using asio::ip::udp;

[[noreturn]] void invalid_endpoint_id() {
  std::fputs("an endpoint identifier is always a valid Ed25519 public key\n", stderr);
  std::abort();
}

// Callers pass keys of an endpoint or an established connection, so a key that does not parse is a
// broken invariant and not bad input.
proto::NodePublicKey public_key_from(const quic::PublicKeyBytes& bytes) {
  auto key = proto::NodePublicKey::from_bytes(bytes);
  if (!key) invalid_endpoint_id();
  return *key;
}

// The endpoint keeps its own strand; made on a caller's strand, its work would queue behind the
// caller's, so it goes to the io_context beneath.
asio::any_io_executor io_executor_of(const asio::any_io_executor& executor) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  // An executor remembers its exact type, so both strand forms are tried: one over the
  // io_context's own executor, one over a type-erased executor. One layer is removed; an executor
  // that is neither is returned as it came.
  if (const auto* strand = executor.target<Strand>()) return strand->get_inner_executor();
  if (const auto* any_strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return any_strand->get_inner_executor();
  }
  return executor;
}

// Gives one IPv4 and one IPv6 address per mode. Port 0 lets the system choose, so the two families
// may end up on different ports, while the port mode asks for the same number on both. The flag is
// false just for the default mode, where a missing family is tolerated.
std::vector<quic::BindAddress> bind_addresses(BindMode mode) {
  const auto any4 = asio::ip::address_v4::any();
  const auto any6 = asio::ip::address_v6::any();
  switch (mode.tag) {
    case BindMode::kLoopbackTag:
      return {{udp::endpoint(asio::ip::address_v4::loopback(), 0), true},
              {udp::endpoint(asio::ip::address_v6::loopback(), 0), true}};
    case BindMode::kPortTag:
      return {{udp::endpoint(any4, mode.port), true}, {udp::endpoint(any6, mode.port), true}};
    default:
      // The platform's own defaults: an address family the host lacks is skipped.
      return {{udp::endpoint(any4, 0), false}, {udp::endpoint(any6, 0), false}};
  }
}

}  // namespace

std::string EndpointError::to_string() const {
  switch (kind_) {
    case Kind::kBind:
      return "endpoint bind failed: " + text_;
    case Kind::kConnect:
      return "connect failed: " + text_;
  }
  return text_;
}

// Built once, on first use, and shared by later callers. The keep-alive interval must stay below
// the idle timeout: at 15 and 60 seconds a quiet connection has several chances to show it is
// alive before it is dropped.
std::shared_ptr<const quic::TransportConfig> quic_transport_config() {
  static const std::shared_ptr<const quic::TransportConfig> config = [] {
    auto settings = std::make_shared<quic::TransportConfig>();
    settings->keep_alive_interval = std::chrono::seconds(15);
    settings->max_idle_timeout = std::chrono::seconds(60);
    return settings;
  }();
  return config;
}

std::expected<std::shared_ptr<quic::Endpoint>, EndpointError> bind_endpoint(
    const asio::any_io_executor& executor, const proto::NodeKey& key, RelayMode relay_mode,
    bool no_local_lookup, std::vector<std::string> protocols, BindMode bind) {
  // A local copy of the secret key. Each return below has to wipe it first, so a new early exit
  // needs its own sodium_memzero.
  quic::SecretKeyBytes secret = key.secret_bytes();
  std::shared_ptr<const quic::TransportConfig> config = quic_transport_config();
  // NAT port mapping does not exist on this platform, so Loopback has nothing to switch off.
  std::vector<quic::BindAddress> addresses = bind_addresses(bind);
  std::vector<quic::RelayServer> relays;
  if (relay_mode.tag() == RelayMode::Tag::kCustom && relay_mode.relay_map()) {
    for (const auto& entry : relay_mode.relay_map()->relays) {
      relays.push_back({entry.url, entry.ca_file});
    }
    // Checked before any socket is bound, so a bad relay entry fails without side effects on the
    // network.
    if (auto ok = quic::Endpoint::check_relays(relays); !ok) {
      sodium_memzero(secret.data(), secret.size());
      return std::unexpected(EndpointError::Bind(ok.error().detail));
    }
  }
  const asio::any_io_executor io = io_executor_of(executor);
  auto endpoint =
      quic::Endpoint::bind(io, secret, std::move(addresses), std::move(protocols), *config);
  // A failed bind skips this block and is reported after the wipe further down.
  if (endpoint && !relays.empty()) {
    // Relays that cannot be used fail the whole bind, even though the sockets are already open.
    // This call still needs the secret, which is why the wipe comes after it.
    if (auto ok = (*endpoint)->use_relays(secret, std::move(relays)); !ok) {
      sodium_memzero(secret.data(), secret.size());
      return std::unexpected(EndpointError::Bind(ok.error().detail));
    }
  }
  sodium_memzero(secret.data(), secret.size());
  if (!endpoint) return std::unexpected(EndpointError::Bind(endpoint.error().message()));
  // The lookup announces the sockets' addresses, so it starts once they are bound. Without
  // multicast the endpoint still binds, with no lookup (the service has said why).
  if (!no_local_lookup) {
    auto lookup =
        mdns::MdnsService::start(io, (*endpoint)->public_key(), (*endpoint)->local_endpoints());
    if (lookup) (*endpoint)->set_address_lookup(std::move(lookup));
  }
  return std::move(*endpoint);
}

// The endpoint is taken by value, so the coroutine frame shares its ownership while the connect is
// suspended.
asio::awaitable<std::expected<quic::Connection, EndpointError>> connect_endpoint(
    std::shared_ptr<quic::Endpoint> endpoint, AddressRecord peer, std::string protocol) {
  quic::PeerAddress address = peer_address_of(peer);
  auto conn = co_await endpoint->connect(std::move(address), std::move(protocol));
  if (!conn) co_return std::unexpected(EndpointError::Connect(conn.error().message()));
  co_return std::move(*conn);
}

asio::awaitable<std::expected<quic::Connection, EndpointError>> connect_net(
    std::shared_ptr<quic::Endpoint> endpoint, AddressRecord peer) {
  // Not a coroutine itself: the arguments move into the frame of connect_endpoint, so nothing
  // refers to this function's locals once it returns.
  return connect_endpoint(std::move(endpoint), std::move(peer), std::string(kNetProtocol));
}

// Waits for the next connection that is still open, passing over those already closed. An empty
// result means accept() gave no connection, and the caller's accept loop should end.
asio::awaitable<std::optional<quic::Connection>> accept_incoming(
    std::shared_ptr<quic::Endpoint> endpoint) {
  for (;;) {
    auto conn = co_await endpoint->accept();
    if (!conn) co_return std::nullopt;
    // Closed by its dialer before it was taken: nothing to register or prove.
    if (!conn->close_reason()) co_return std::move(*conn);
  }
}

AddressRecord endpoint_addr(const quic::Endpoint& endpoint) {
  return endpoint_addr(endpoint, endpoint_public_key(endpoint));
}

// Takes the key from the caller, which spares parsing it again. The record holds the home relay,
// if there is one, and the reachable addresses.
AddressRecord endpoint_addr(const quic::Endpoint& endpoint, const proto::NodePublicKey& key) {
  AddressRecord record{key, {}};
  if (auto home = endpoint.home_relay()) record.addrs.insert(TransportAddr::Relay(*home));
  for (const auto& address : endpoint.reachable_addresses()) {
    record.addrs.insert(TransportAddr::Ip(address));
  }
  return record;
}

proto::NodePublicKey endpoint_public_key(const quic::Endpoint& endpoint) {
  return public_key_from(endpoint.public_key());
}

std::string endpoint_id_hex(const quic::Endpoint& endpoint) {
  return endpoint_public_key(endpoint).to_hex();
}

AddressRecord remote_endpoint_addr(const quic::Connection& connection) {
  AddressRecord record{public_key_from(connection.remote_key()), {}};
  for (const auto& path : connection.paths()) {
    // Closed paths are no way to reach the peer. If all are closed, the record carries the key and
    // no addresses.
    if (path.closed) continue;
    record.addrs.insert(path.relay.empty() ? TransportAddr::Ip(path.remote)
                                           : TransportAddr::Relay(path.relay));
  }
  return record;
}

// Splits the record's mixed set into IP addresses and relay URLs. Addresses of the custom kind are
// left out, so a record holding nothing else yields a key without any route.
quic::PeerAddress peer_address_of(const AddressRecord& record) {
  quic::PeerAddress out;
  out.key = record.id.to_bytes();
  for (const auto& addr : record.addrs) {
    if (addr.kind() == TransportAddr::Kind::kIp) out.addresses.push_back(addr.ip());
    if (addr.kind() == TransportAddr::Kind::kRelay) out.relays.push_back(addr.relay_url());
  }
  return out;
}

}  // namespace zor::net
