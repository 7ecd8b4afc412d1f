// A QUIC endpoint: UDP sockets, an Ed25519 identity, and the connections made through them.
//
//   auto ep = zor::quic::Endpoint::bind(io.get_executor(), seed,
//                                       {{udp::endpoint(address_v4::loopback(), 0)}},
//                                       {"zor-core/net/0"}, TransportConfig{});
//   Result<Connection> c = co_await (*ep)->connect({peer_key, {peer_addr}}, "zor-core/net/0");
//   Result<Connection> in = co_await (*ep)->accept();
//
// Both sides present their key as an RFC 7250 raw public key in TLS 1.3. A dialer aborts the
// handshake unless the acceptor's key is the one it asked for; an acceptor requires the dialer's
// key. Either side learns the remote key only from the verified handshake.
//
// Threads: one strand per endpoint runs all protocol work; every member may be called from any
// thread, and the awaitable ones honour Asio's per-operation cancellation (emit it where the
// awaiting coroutine runs). The endpoint is shared: releasing the last `shared_ptr` closes it,
// and its connections with it.
//
// Lifetime: the endpoint's sockets and timers belong to the io_context of the executor it was
// bound with. When that io_context is destroyed, the endpoint shuts down first (dropping the
// handlers of operations still waiting on it, as Asio does for its own objects), so no Asio object
// of it outlives the io_context even if a handle is still held.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zor/quic/config.h"
#include "zor/quic/connection/connection.h"
#include "zor/quic/endpoint/address_lookup.h"
#include "zor/quic/error.h"
#include "zor/quic/key.h"

namespace zor::quic {

namespace detail {
class EndpointCore;
}

struct BindAddress {
  asio::ip::udp::endpoint endpoint;
  // A required address that cannot be bound fails the whole bind; one that is not required is
  // skipped (the bind still fails when no address at all could be bound).
  bool required = true;
};

// Whom to connect to: the key the acceptor must present, and where to try.
struct PeerAddress {
  PublicKeyBytes key;
  std::vector<asio::ip::udp::endpoint> addresses;
  // Relays the peer is reachable through ("https://host[:port]"), tried after the addresses.
  std::vector<std::string> relays = {};
};

// A relay server this endpoint keeps a link to, so that peers reach it where no direct path
// exists (see use_relays).
struct RelayServer {
  // "https://host[:port]"; port 443 when absent.
  std::string url;
  // PEM file of the CA that signed the relay's certificate; empty: the system's trust store.
  std::string ca_file;
};

// Counts for diagnostics and tests.
struct EndpointStats {
  std::size_t connections = 0;  // including those still in their closing period
  std::size_t routes = 0;       // connection IDs that lead to a connection
  std::size_t reset_tokens = 0;
  std::size_t waiting_operations = 0;
  std::uint64_t retries_sent = 0;      // Retry packets sent since the bind
  std::size_t pending_handshakes = 0;  // accepted handshakes not yet complete
  std::size_t relay_peers = 0;         // what the relay paths remember about peers' keys
  std::size_t relay_paths = 0;         // paths to peers' relays (the endpoint's own not counted)
};

class Endpoint {
 public:
  // Binds one UDP socket per address (IPV6_V6ONLY on IPv6, no address reuse, so a port in use
  // fails), and accepts connections for `alpns` (in that order of preference; may be empty for
  // an endpoint that only dials). Each ALPN identifier is 1 to 255 bytes.
  // Errors: kBindFailed (with the address and the system's text), kInvalidArgument.
  static Result<std::shared_ptr<Endpoint>> bind(const asio::any_io_executor& executor,
                                                const SecretKeyBytes& secret,
                                                std::vector<BindAddress> addresses,
                                                std::vector<std::string> alpns,
                                                const TransportConfig& config);

  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const PublicKeyBytes& public_key() const;

  // The bound socket addresses, with the ports the system chose.
  std::vector<asio::ip::udp::endpoint> local_endpoints() const;

  // Where peers can reach this endpoint: the bound addresses, with a wildcard address replaced
  // by the addresses of the host's interfaces that are up (IPv6 link-local ones left out).
  std::vector<asio::ip::udp::endpoint> reachable_addresses() const;

  // Connects with one ALPN identifier, trying the peer's addresses that a bound socket can
  // reach: the first at once, each further one when the previous failed or after a short delay,
  // and completes with the first handshake that is confirmed. The peer's relays are tried as
  // well, once the direct attempts had a head start (kRelayHeadStart) or all failed; a relay
  // this endpoint has no link to gets one for the purpose, closed when idle. When no given
  // address suits a bound socket and an address lookup is set, the addresses it finds are tried
  // instead; when that finds none either (or there is no lookup), this endpoint's own relays.
  // Errors: kNoAddress, kHandshakeFailed (the last attempt's reason), kInvalidArgument,
  // kEndpointClosed, kCancelled (the attempts are abandoned and their state released).
  asio::awaitable<Result<Connection>> connect(PeerAddress peer, std::string alpn);

  // The next incoming connection, after its handshake completed; one that its dialer (or an
  // error) closed before it was accepted comes closed. One task at a time.
  // Errors: kEndpointClosed, kCancelled.
  asio::awaitable<Result<Connection>> accept();

  asio::awaitable<EndpointStats> stats();

  // Closes every connection (application code 0, empty reason) and the sockets, and the address
  // lookup; a waiting accept completes with kEndpointClosed. Idempotent.
  void close();

  // Consulted by connect() when the peer has no usable address; closed with the endpoint. Set it
  // once, before the endpoint is shared with other threads.
  void set_address_lookup(std::shared_ptr<AddressLookup> lookup);

  // Keeps a link to each relay (TLS 1.3 over TCP, the certificate verified for the URL's host;
  // registered under this endpoint's key, which `secret` must be), reconnecting with back-off
  // while the endpoint lives, with one status line on standard error per change of state
  // ("RELAY_UP: ...", "RELAY_DOWN: ..."). Peers may then reach this endpoint through them, and
  // connect() uses them for peers that name no usable address or name a relay. An unreachable
  // relay is no error here. Call it once, before the endpoint is shared with other threads.
  // Errors: kInvalidArgument naming the entry (a malformed URL, a CA file that does not load,
  // another key).
  Result<void> use_relays(const SecretKeyBytes& secret, std::vector<RelayServer> relays);
  // The checks of use_relays alone, for a caller that must refuse a bad entry before it binds.
  static Result<void> check_relays(const std::vector<RelayServer>& relays);

  // The first relay (in the order given to use_relays) whose link is up, as given there.
  // Any thread.
  std::optional<std::string> home_relay() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);

  std::shared_ptr<detail::EndpointCore> core_;
  std::shared_ptr<AddressLookup> lookup_;
};

}  // namespace zor::quic
