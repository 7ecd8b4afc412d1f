/*
 * Reads the host's network interfaces and decides which of them carry an announcement, and with
 * which addresses. list_interfaces folds the system's flat list into one entry per interface, and
 * plan_links matches those entries against the bound sockets. on_link later judges a sender by the
 * subnets that a plan carried over. Nothing is kept between calls, so a caller sees changed
 * interfaces only by listing and planning again.
 */
#include "mdns/links.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "mdns/endpoint_record.h"

namespace zor::net::mdns {

namespace {

// `sa` must not be null. The bytes are copied as they lie, since both sides hold them in network
// order. Families other than IPv4 and IPv6 give nothing.
std::optional<asio::ip::address> address_of(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, bytes.size());
    return asio::ip::address_v4(bytes);
  }
  if (sa->sa_family == AF_INET6) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, bytes.size());
    return asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

// The number of one bits of a netmask; without one, the address alone (`full` bits).
unsigned prefix_length_of(const sockaddr* mask, unsigned full) {
  if (mask == nullptr) return full;
  std::span<const std::uint8_t> bytes;
  if (mask->sa_family == AF_INET) {
    bytes = std::span(reinterpret_cast<const std::uint8_t*>(
                          &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr),
                      4);
  } else if (mask->sa_family == AF_INET6) {
    bytes = std::span(reinterpret_cast<const std::uint8_t*>(
                          &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr),
                      16);
  }
  unsigned length = 0;
  for (std::uint8_t byte : bytes) length += static_cast<unsigned>(std::popcount(byte));
  return length;
}

template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                 unsigned prefix_length) {
  for (std::size_t i = 0; i < N && prefix_length > 0; ++i) {
    const unsigned bits = std::min(prefix_length, 8u);
    // The shift moves `bits` ones into the low byte and the cast keeps that byte. A prefix of 20
    // compares with 0xff, 0xff and then 0xff00 >> 4 = 0x0ff0, cut to 0xf0; later bytes are not
    // looked at.
    const auto mask = static_cast<unsigned char>(0xff00u >> bits);
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix_length -= bits;
  }
  return true;
}

bool announceable(const asio::ip::address& address) {
  return !(address.is_v6() && address.to_v6().is_link_local());
}

// The same endpoint can come up twice, for instance from a wildcard socket and a socket bound to
// one address with the same port. Past the limit, further addresses are dropped.
void add_once(std::vector<asio::ip::udp::endpoint>& out, const asio::ip::udp::endpoint& ep) {
  if (out.size() < kMaxAddresses && std::find(out.begin(), out.end(), ep) == out.end()) {
    out.push_back(ep);
  }
}

}  // namespace

// getifaddrs gives an entry per address, so an interface can appear several times; its entries are
// merged by name. On failure the result is empty, which plan_links turns into no plans.
std::vector<NetInterface> list_interfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const NetInterface& i) { return i.name == it->ifa_name; });
    if (found == out.end()) {
      const unsigned index = ::if_nametoindex(it->ifa_name);
      // Index 0 means that the name no longer belongs to an interface, which can happen when one
      // goes away after the list was taken.
      if (index == 0) continue;
      NetInterface added;
      added.index = index;
      added.name = it->ifa_name;
      added.up = (it->ifa_flags & IFF_UP) != 0;
      added.multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
      added.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(added));
      // push_back may have moved the elements, so the iterator is taken afresh.
      found = out.end() - 1;
    }
    // An entry without an address has still registered the interface and its flags above.
    if (it->ifa_addr == nullptr) continue;
    if (auto address = address_of(it->ifa_addr)) {
      found->addresses.push_back(
          {*address, prefix_length_of(it->ifa_netmask, address->is_v6() ? 128u : 32u)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<LinkPlan> plan_links(std::span<const asio::ip::udp::endpoint> bound,
                                 std::span<const NetInterface> interfaces) {
  std::vector<LinkPlan> plans;
  for (const auto& iface : interfaces) {
    if (!iface.up) continue;
    LinkPlan plan;
    plan.index = iface.index;
    plan.name = iface.name;
    for (const auto& local : bound) {
      const bool v6 = local.address().is_v6();
      if (local.address().is_unspecified()) {
        if (!iface.multicast || iface.loopback) continue;
        for (const auto& held : iface.addresses) {
          // A wildcard socket contributes addresses of its own family only, each with that
          // socket's port.
          if (held.address.is_v6() == v6 && announceable(held.address)) {
            add_once(plan.addresses, {held.address, local.port()});
          }
        }
      } else if ((iface.multicast || iface.loopback) && announceable(local.address()) &&
                 std::ranges::any_of(iface.addresses, [&](const InterfaceAddress& held) {
                   // A socket bound to one address belongs only where that address is held, so
                   // elsewhere it adds nothing.
                   return held.address == local.address();
                 })) {
        add_once(plan.addresses, local);
      }
    }
    if (plan.addresses.empty()) continue;
    // The families come from all held addresses, not just the announced ones: an interface with a
    // link-local IPv6 address can send IPv4 addresses over IPv6 multicast too.
    for (const auto& held : iface.addresses) {
      (held.address.is_v6() ? plan.ipv6 : plan.ipv4) = true;
    }
    plan.subnets = iface.addresses;
    // Linux routes no IPv6 multicast over the loopback interface; IPv4 carries both families'
    // addresses there.
    if (iface.loopback) plan.ipv6 = false;
    plans.push_back(std::move(plan));
  }
  return plans;
}

bool on_link(const asio::ip::address& source, std::span<const InterfaceAddress> subnets) {
  if (source.is_v6() && source.to_v6().is_link_local()) return true;
  return std::ranges::any_of(subnets, [&](const InterfaceAddress& subnet) {
    // The families must agree before prefixes are compared; a mixed pair counts as no match.
    if (subnet.address.is_v4() && source.is_v4()) {
      return same_prefix(subnet.address.to_v4().to_bytes(), source.to_v4().to_bytes(),
                         subnet.prefix_length);
    }
    if (subnet.address.is_v6() && source.is_v6()) {
      return same_prefix(subnet.address.to_v6().to_bytes(), source.to_v6().to_bytes(),
                         subnet.prefix_length);
    }
    return false;
  });
}

}  // namespace zor::net::mdns
