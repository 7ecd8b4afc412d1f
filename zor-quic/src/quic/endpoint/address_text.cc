/*
 * Writes an endpoint as address and port, with IPv6 in brackets, such as [fe80::1%2]:443.
 */
#include "zor/quic/endpoint/address_text.h"

namespace zor::quic {

std::string format_endpoint(const asio::ip::udp::endpoint& endpoint) {
  const asio::ip::address& address = endpoint.address();
  std::string port = std::to_string(endpoint.port());
  if (address.is_v4()) return address.to_v4().to_string() + ":" + port;
  asio::ip::address_v6 v6 = address.to_v6();
  unsigned long scope = v6.scope_id();
  // Cleared so that `to_string` adds no scope of its own; the number is appended below.
  v6.scope_id(0);
  std::string text = "[" + v6.to_string();
  if (scope != 0) text += "%" + std::to_string(scope);
  return text + "]:" + port;
}

}  // namespace zor::quic
