#include "mdns/links.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "mdns/endpoint_record.h"

namespace zor::net::mdns {

namespace {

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

bool announceable(const asio::ip::address& address) {
  return !(address.is_v6() && address.to_v6().is_link_local());
}

void add_once(std::vector<asio::ip::udp::endpoint>& out, const asio::ip::udp::endpoint& ep) {
  if (out.size() < kMaxAddresses && std::find(out.begin(), out.end(), ep) == out.end()) {
    out.push_back(ep);
  }
}

}  // namespace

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
      if (index == 0) continue;
      NetInterface added;
      added.index = index;
      added.name = it->ifa_name;
      added.up = (it->ifa_flags & IFF_UP) != 0;
      added.multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
      added.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(added));
      found = out.end() - 1;
    }
    if (it->ifa_addr == nullptr) continue;
    if (auto address = address_of(it->ifa_addr)) found->addresses.push_back(*address);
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
        for (const auto& address : iface.addresses) {
          if (address.is_v6() == v6 && announceable(address)) {
            add_once(plan.addresses, {address, local.port()});
          }
        }
      } else if ((iface.multicast || iface.loopback) && announceable(local.address()) &&
                 std::find(iface.addresses.begin(), iface.addresses.end(), local.address()) !=
                     iface.addresses.end()) {
        add_once(plan.addresses, local);
      }
    }
    if (plan.addresses.empty()) continue;
    for (const auto& address : iface.addresses) {
      (address.is_v6() ? plan.ipv6 : plan.ipv4) = true;
    }
    // Linux routes no IPv6 multicast over the loopback interface; IPv4 carries both families'
    // addresses there.
    if (iface.loopback) plan.ipv6 = false;
    plans.push_back(std::move(plan));
  }
  return plans;
}

}  // namespace zor::net::mdns
