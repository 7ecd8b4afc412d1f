// The roads of a connection: accepted or dialled, proved, then registered or dropped.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "zor/daemon/host/net_host.h"
#include "zor/daemon/host/net_host_shared.h"
#include "zor/daemon/pair_host/pairing_slot.h"
#include "zor/quic/connection/connection.h"
#include "zor/quic/endpoint/endpoint.h"

namespace zor::daemon {

// The handler slot: the bundle installed last, copied by each new connection.
struct HandlerSlot {
  std::optional<HandlerBundle> snapshot() const {
    std::lock_guard lock(mutex);
    return bundle;
  }
  mutable std::mutex mutex;
  std::optional<HandlerBundle> bundle;
};

// What the accept loop hands every incoming connection.
struct AcceptContext {
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<NetHostShared> shared;
  std::shared_ptr<PairingSlot> pairing;
  std::shared_ptr<HandlerSlot> handlers;
  std::optional<SubnetsProvider> subnets;
  proto::NodePublicKey own_key;
};

asio::awaitable<void> accept_loop(AcceptContext context);

// Pairing connections: the pairing responder, which owns the connection from here.
asio::awaitable<void> serve_pairing(quic::Connection conn, proto::NodePublicKey own_key,
                                    std::shared_ptr<PairingSlot> pairing);

struct DialContext {
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<NetHostShared> shared;
  net::AddressRecord peer;
  std::optional<SubnetsProvider> subnets;
  proto::NodePublicKey own_key;
  std::optional<HandlerBundle> bundle;
  store::Json own_address;
};

asio::awaitable<std::expected<DialOutcome, HostError>> dial_and_prove(DialContext context);

asio::awaitable<std::expected<DialOutcome, HostError>> dial_with_timeout(
    std::chrono::milliseconds timeout, DialContext context);

// Registers a connection whose remote key is `peer_key`: identifier, table entry, "connected"
// event, close watcher and stream task. Contains no suspension point.
DialOutcome register_connection(const std::shared_ptr<NetHostShared>& shared, quic::Connection conn,
                                const proto::NodePublicKey& peer_key, StringSet proven);

// The endpoint's own address record as JSON, as peers are told it; `own_key` is the endpoint's.
store::Json own_address_json(const quic::Endpoint& endpoint, const proto::NodePublicKey& own_key);

// "10s", "500ms", "1.5s": a duration as people read it.
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace zor::daemon
