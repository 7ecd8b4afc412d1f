/*
 * Creates QUIC endpoints on the IPv4 loopback address and joins two of them over the mesh
 * protocol. Failures are recorded with the test framework and handed on as a null endpoint or an
 * empty optional, so callers check the result before using it.
 */
#include "support/quic_loopback.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <string>

namespace zor::daemon::testing {

using namespace asio::experimental::awaitable_operators;

QuicNode bind_node(const asio::any_io_executor& executor) {
  QuicNode node{proto::NodeKey::generate(), nullptr};
  const asio::ip::udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto endpoint = quic::Endpoint::bind(executor, node.key.secret_bytes(), {{loopback}}, {kMeshAlpn},
                                       quic::TransportConfig{});
  if (!endpoint) {
    ADD_FAILURE() << "bind failed: " << endpoint.error().message();
    return node;
  }
  node.endpoint = std::move(*endpoint);
  return node;
}

asio::awaitable<std::optional<ConnectionPair>> connect_pair(const QuicNode& dialer,
                                                            const QuicNode& acceptor) {
  // The failed bind was already reported by bind_node, so no second failure is added here.
  if (!dialer.endpoint || !acceptor.endpoint) co_return std::nullopt;
  quic::PeerAddress peer{acceptor.endpoint->public_key(), acceptor.endpoint->local_endpoints()};
  // && starts the dial and the accept together and resumes once both are done, with their results
  // as a tuple in operand order.
  auto both = co_await (dialer.endpoint->connect(peer, kMeshAlpn) && acceptor.endpoint->accept());
  auto& dialled = std::get<0>(both);
  auto& accepted = std::get<1>(both);
  if (!dialled || !accepted) {
    ADD_FAILURE() << "connect: " << (dialled ? std::string("ok") : dialled.error().message())
                  << ", accept: " << (accepted ? std::string("ok") : accepted.error().message());
    co_return std::nullopt;
  }
  co_return ConnectionPair{*dialled, *accepted};
}

}  // namespace zor::daemon::testing
