// The addresses of the host's network interfaces, for telling peers where a wildcard-bound
// socket can be reached.
#pragma once

#include <asio/ip/address.hpp>
#include <vector>

namespace zor::quic::detail {

// Addresses of interfaces that are up, IPv4 or IPv6 as asked; IPv6 link-local addresses are left
// out (they mean nothing without the interface, which a peer elsewhere cannot name).
std::vector<asio::ip::address> interface_addresses(bool v6);

}  // namespace zor::quic::detail
