/*
 * Walks the getifaddrs list and collects the addresses of one family, each once and in list order;
 * a failed call gives an empty result, just like a host without matching addresses.
 */
#include "quic/endpoint/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace zor::quic::detail {

std::vector<asio::ip::address> interface_addresses(bool v6) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An entry may come without an address, so the null check must precede the family tests below.
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    asio::ip::address address;
    if (!v6 && it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      asio::ip::address_v4::bytes_type bytes;
      // Both sides hold the address in network byte order, so the bytes are copied unswapped.
      std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
      address = asio::ip::address_v4(bytes);
    } else if (v6 && it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      asio::ip::address_v6 a(bytes);
      if (a.is_link_local()) continue;
      address = a;
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace zor::quic::detail
