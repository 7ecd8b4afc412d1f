/*
 * Gives tests fixed node keys, QUIC endpoints bound to loopback, and the address another endpoint
 * needs to dial them.
 */
#include "support/loopback_endpoint.h"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

namespace zor::net::testing {

proto::NodeKey test_node_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> secret;
  secret.fill(fill);
  return proto::NodeKey::from_secret_bytes(secret);
}

std::shared_ptr<quic::Endpoint> bind_test_endpoint(asio::any_io_executor executor,
                                                   const proto::NodeKey& key,
                                                   std::vector<std::string> alpns) {
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  // peer_address_of asks the bound endpoint for its addresses, which this value could not supply.
  const asio::ip::udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto endpoint = quic::Endpoint::bind(executor, key.secret_bytes(), {{loopback}}, std::move(alpns),
                                       quic::TransportConfig{});
  if (!endpoint) {
    ADD_FAILURE() << "bind failed: " << endpoint.error().message();
    return nullptr;
  }
  return *endpoint;
}

quic::PeerAddress peer_address_of(const quic::Endpoint& endpoint) {
  return quic::PeerAddress{endpoint.public_key(), endpoint.local_endpoints()};
}

}  // namespace zor::net::testing
