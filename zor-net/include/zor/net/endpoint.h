// The only place the system talks to the QUIC endpoint: binding an endpoint from the node's key
// and start options with the system's transport settings, connecting to a peer's address record,
// handing out incoming connections, and answering questions about identifiers and addresses.
//
//   auto ep = net::bind_endpoint(io.get_executor(), key, net::RelayMode::Disabled(), true,
//                                {"zor-core/net/0", "zor-core/pair/0"}, net::BindMode::Loopback());
//   if (!ep) return fail(ep.error().to_string());      // "endpoint bind failed: ..."
//   auto conn = co_await net::connect_net(*ep, peer_record);
//
// The endpoint is shared (std::shared_ptr) between a host and its tasks, which may call these
// functions concurrently on any runtime thread. This platform has no default relay servers (a
// relay map names them) and no NAT port mapping. The local-network lookup is multicast DNS on the
// links the endpoint's sockets can be reached on.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zor/net/endpoint_address.h"
#include "zor/proto/identity.h"
#include "zor/quic/config.h"
#include "zor/quic/connection/connection.h"
#include "zor/quic/endpoint/endpoint.h"

namespace zor::net {

// The protocol of mesh connections, the only one the system dials.
inline constexpr std::string_view kNetProtocol = "zor-core/net/0";

// One relay server: "https://host[:port]" (port 443 when absent), and the PEM file of the CA
// that signed its certificate (empty: the system's trust store).
struct RelayMapEntry {
  RelayMapEntry(std::string url, std::string ca_file = {})
      : url(std::move(url)), ca_file(std::move(ca_file)) {}
  std::string url;
  std::string ca_file;
};

// The platform's list of relay servers, in order of preference.
struct RelayMap {
  std::vector<RelayMapEntry> relays;
};

// The relay choice of an endpoint. Copies share the relay map.
class RelayMode {
 public:
  enum class Tag : std::uint8_t { kDefault = 0, kCustom = 1, kDisabled = 2 };

  // No relays: the platform has no relay servers by default.
  static RelayMode Default() { return RelayMode(Tag::kDefault, nullptr); }
  // Exactly the given relays.
  static RelayMode Custom(std::shared_ptr<const RelayMap> map) {
    return RelayMode(Tag::kCustom, std::move(map));
  }
  // Reachable only directly.
  static RelayMode Disabled() { return RelayMode(Tag::kDisabled, nullptr); }

  Tag tag() const { return tag_; }
  // Set for Custom only.
  const std::shared_ptr<const RelayMap>& relay_map() const { return map_; }

 private:
  RelayMode(Tag tag, std::shared_ptr<const RelayMap> map) : tag_(tag), map_(std::move(map)) {}

  Tag tag_;
  std::shared_ptr<const RelayMap> map_;
};

// Which local addresses an endpoint binds. `port` is read only for the Port tag.
struct BindMode {
  static constexpr std::uint16_t kDefaultTag = 0;
  static constexpr std::uint16_t kLoopbackTag = 1;
  static constexpr std::uint16_t kPortTag = 2;

  std::uint16_t tag = kDefaultTag;
  std::uint16_t port = 0;

  // 0.0.0.0 and [::], ports chosen by the system; one that cannot be bound is skipped.
  static constexpr BindMode Default() { return {kDefaultTag, 0}; }
  // Exactly 127.0.0.1 and [::1], ports chosen by the system; both required.
  static constexpr BindMode Loopback() { return {kLoopbackTag, 0}; }
  // 0.0.0.0 and [::] (flow information 0, scope 0) on the given port; both required.
  static constexpr BindMode Port(std::uint16_t port) { return {kPortTag, port}; }

  constexpr bool is_loopback() const { return tag == kLoopbackTag; }
  friend constexpr bool operator==(const BindMode&, const BindMode&) = default;
};

class EndpointError {
 public:
  enum class Kind { kBind = 0, kConnect = 1 };

  // `text` is the platform's error text.
  static EndpointError Bind(std::string text) {
    return EndpointError(Kind::kBind, std::move(text));
  }
  static EndpointError Connect(std::string text) {
    return EndpointError(Kind::kConnect, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "endpoint bind failed: {}" or "connect failed: {}" with the held text.
  std::string to_string() const;

 private:
  EndpointError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// The system's transport settings: the platform's defaults with a 15-second keep-alive interval
// and a 60-second maximum idle time-out. One shared, immutable object.
std::shared_ptr<const quic::TransportConfig> quic_transport_config();

// Binds an endpoint on `executor`'s io_context, in this order: the key (read, not kept), the
// protocol list (in the given order), the transport settings, the bind mode's addresses, the
// relay mode (a malformed relay map entry, or a CA file that does not load, fails with a text
// that names the entry), then the sockets. Every address a mode adds is required, except those
// of BindMode::Default. The bind completes before the call returns, so there is nothing to
// abandon. With RelayMode::Custom the endpoint then keeps links to its relays (an unreachable
// relay is no failure: it is retried with back-off).
//
// With `no_local_lookup` false the endpoint also announces its addresses on the local network
// (multicast DNS) while it lives, withdraws them when it closes, and finds peers there when a
// connect names no usable address. Where multicast cannot be used the bind still succeeds,
// without the lookup, after a status line on standard error ("MDNS_OFF: ..."). Call it on a
// thread of the network namespace the sockets belong in.
std::expected<std::shared_ptr<quic::Endpoint>, EndpointError> bind_endpoint(
    const asio::any_io_executor& executor, const proto::NodeKey& key, RelayMode relay_mode,
    bool no_local_lookup, std::vector<std::string> protocols, BindMode bind);

// Connects with one protocol to the record's IP addresses, and through its relays after a short
// head start of the direct attempts; the peer must present the record's id. A record with no
// usable address and no relay is looked up on the local network first, when the endpoint has
// the lookup, then tried through the endpoint's own relays (the record and the endpoint's own
// address record stay as they are).
// Cancellation (for example a time-out with `||`) abandons the attempt, the lookup included.
asio::awaitable<std::expected<quic::Connection, EndpointError>> connect_endpoint(
    std::shared_ptr<quic::Endpoint> endpoint, AddressRecord peer, std::string protocol);

// connect_endpoint with kNetProtocol.
asio::awaitable<std::expected<quic::Connection, EndpointError>> connect_net(
    std::shared_ptr<quic::Endpoint> endpoint, AddressRecord peer);

// The next incoming connection (its handshake already completed, so the peer's key is verified
// and its protocol known), or nothing once the endpoint is closed or the wait is cancelled.
asio::awaitable<std::optional<quic::Connection>> accept_incoming(
    std::shared_ptr<quic::Endpoint> endpoint);

// The endpoint's own record: its key, its home relay (the first relay of its map that it is
// linked to, if any) and the addresses its sockets can be reached at (interface addresses for a
// wildcard bind, with the bound port).
AddressRecord endpoint_addr(const quic::Endpoint& endpoint);
// The same for an owner that keeps the endpoint's key (`key`) decoded, as a host does: a record
// built per connection then costs no decoding.
AddressRecord endpoint_addr(const quic::Endpoint& endpoint, const proto::NodePublicKey& key);
proto::NodePublicKey endpoint_public_key(const quic::Endpoint& endpoint);
std::string endpoint_id_hex(const quic::Endpoint& endpoint);

// The remote endpoint's key and the remote addresses of the connection's open paths (none once
// the connection is closed): a relayed path shows as its relay.
AddressRecord remote_endpoint_addr(const quic::Connection& connection);

// Where to dial the record: its key, its IP addresses and its relays, in set order.
quic::PeerAddress peer_address_of(const AddressRecord& record);

}  // namespace zor::net
