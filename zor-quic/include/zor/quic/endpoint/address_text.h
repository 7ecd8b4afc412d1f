// The usual text form of a socket address: "127.0.0.1:4433" for IPv4, "[::1]:4433" for IPv6
// (with "%<scope id>" after the address when the scope is not 0).
#pragma once

#include <asio/ip/udp.hpp>
#include <string>

namespace zor::quic {

std::string format_endpoint(const asio::ip::udp::endpoint& endpoint);

}  // namespace zor::quic
