// A node's network host: a private runtime, the node's QUIC endpoint, the accept loop, and the
// tables of live connections and streams.
//
//   auto host = NetHost::start({.secret_key = NodeKey::generate(), .subnets = provider,
//                               .bind = net::BindMode::Loopback(), .no_local_lookup = true});
//   (*host)->set_handlers(bundle);
//   auto [conn_id, peer_hex] = *(*host)->dial(peer->addr());
//
// The operations are synchronous and may be called from any plain thread at once. `start` and
// `dial` block the calling thread on the host's runtime, so they must never be called from a
// task of a runtime (the program stops). Destroying the host cancels every one of its tasks,
// joins its workers and then releases the endpoint; connections still open produce no
// "disconnected" event, and streams still open get no end (their `ended` stays false).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "zor/daemon/host/net_types.h"
#include "zor/net/endpoint.h"
#include "zor/proto/identity.h"

namespace zor::daemon {

class Runtime;
struct NetHostShared;
struct HandlerSlot;

struct NetHostConfig {
  net::RelayMode relay_mode = net::RelayMode::Disabled();
  proto::NodeKey secret_key = proto::NodeKey::generate();
  std::optional<SubnetsProvider> subnets;
  net::BindMode bind = net::BindMode::Loopback();
  bool no_local_lookup = true;
};

// An input-output error: the runtime's own error, or a fixed text of kind "other".
struct HostError {
  enum class Kind { kOther, kOs };
  Kind kind = Kind::kOther;
  std::string message;
  std::error_code os_error;  // kOs only

  static HostError other(std::string message) { return {Kind::kOther, std::move(message), {}}; }
  std::string to_string() const;     // the message
  std::string debug_string() const;  // Custom { kind: Other, error: "..." } / Os { ... }
  friend std::ostream& operator<<(std::ostream& out, const HostError& error) {
    return out << error.debug_string();
  }
};

inline constexpr const char* kProtoNet = "zor-core/net/0";
inline constexpr const char* kProtoPair = "zor-core/pair/0";
inline constexpr std::chrono::milliseconds kDialTimeout{10000};

struct DialOutcome {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
};

class NetHost {
 public:
  static std::expected<std::unique_ptr<NetHost>, HostError> start(NetHostConfig config);
  ~NetHost();
  NetHost(const NetHost&) = delete;
  NetHost& operator=(const NetHost&) = delete;

  // Later connections (received or dialled after this returns) use `bundle`; open ones keep
  // the bundle they started with.
  void set_handlers(HandlerBundle bundle);

  net::AddressRecord addr() const;

  std::expected<DialOutcome, HostError> dial(net::AddressRecord peer);

  std::size_t live_connection_count() const;

  // A copy of the connection's proven subnets; empty for an identifier not in the table.
  StringSet proven_subnets(std::uint64_t conn_id) const;

  std::chrono::milliseconds dial_timeout() const;

  // Tests only: shortens the bound of dials and of accepted seed-proof exchanges.
  void set_exchange_timeout_for_testing(std::chrono::milliseconds timeout);

  // The host's shared state, for the attach side of subscribers and for tests.
  NetHostShared& shared() const { return *shared_; }

 private:
  NetHost() = default;

  // Declaration order is destruction order, reversed: the runtime goes first.
  std::shared_ptr<HandlerSlot> handlers_;
  std::shared_ptr<NetHostShared> shared_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  std::optional<SubnetsProvider> subnets_;
  std::optional<proto::NodePublicKey> own_key_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace zor::daemon
