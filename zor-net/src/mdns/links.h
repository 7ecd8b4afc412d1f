// Which network interfaces an endpoint announces itself on, and with which addresses.
//
//   auto plans = plan_links(endpoint->local_endpoints(), list_interfaces());
//
// A wildcard-bound socket is reachable on every interface that is up and carries multicast
// (loopback left out), at that interface's addresses of the socket's family with the socket's
// port; a socket bound to one address only on the interface that holds it (the loopback interface
// too, for loopback binds). IPv6 link-local addresses are left out: they mean nothing without an
// interface that a peer elsewhere cannot name. Each interface's plan carries exactly the
// addresses valid on it (RFC 6762 section 6.2), and the interface's own subnets, which tell
// whether a querier is on that link (RFC 6762 section 11).
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <span>
#include <string>
#include <vector>

namespace zor::net::mdns {

// One address of an interface with the length of its subnet's prefix.
struct InterfaceAddress {
  asio::ip::address address;
  unsigned prefix_length = 0;

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

struct NetInterface {
  unsigned index = 0;
  std::string name;
  bool up = false;
  bool multicast = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;
};

// The host's interfaces with their addresses, as this thread's network namespace sees them.
std::vector<NetInterface> list_interfaces();

struct LinkPlan {
  unsigned index = 0;
  std::string name;
  // Whether multicast of each family can leave from this interface (it has an address of that
  // family to send from; for IPv6, a link-local one will do; never IPv6 on a loopback interface,
  // where Linux routes no IPv6 multicast).
  bool ipv4 = false;
  bool ipv6 = false;
  // What to announce here, each once, at most kMaxAddresses.
  std::vector<asio::ip::udp::endpoint> addresses;
  // Every address the interface holds, with its prefix.
  std::vector<InterfaceAddress> subnets;

  friend bool operator==(const LinkPlan&, const LinkPlan&) = default;
};

// The interfaces to announce on, in the order given; an interface with nothing to announce is
// left out.
std::vector<LinkPlan> plan_links(std::span<const asio::ip::udp::endpoint> bound,
                                 std::span<const NetInterface> interfaces);

// Whether `source` is on the link whose interface holds `subnets`: inside one of their prefixes,
// or an IPv6 link-local address (which only the link itself carries).
bool on_link(const asio::ip::address& source, std::span<const InterfaceAddress> subnets);

}  // namespace zor::net::mdns
