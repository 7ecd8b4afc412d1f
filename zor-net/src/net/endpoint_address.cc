/*
 * Orders transport addresses and renders address records as JSON and as debug text. The ordering
 * goes by kind first and by content second, and both renderings walk the addresses in the order
 * their container gives them. The two forms differ for custom data: hex in JSON, a list of decimal
 * bytes in the debug text.
 */
#include "zor/net/endpoint_address.h"

#include "zor/proto/hex.h"
#include "zor/quic/endpoint/address_text.h"

namespace zor::net {

namespace {

std::strong_ordering compare_ip(const asio::ip::udp::endpoint& a,
                                const asio::ip::udp::endpoint& b) {
  const bool a6 = a.address().is_v6();
  const bool b6 = b.address().is_v6();
  if (a6 != b6) return a6 <=> b6;  // IPv4 first
  if (!a6) {
    if (auto c = a.address().to_v4().to_bytes() <=> b.address().to_v4().to_bytes(); c != 0) {
      return c;
    }
    return a.port() <=> b.port();
  }
  const auto av6 = a.address().to_v6();
  const auto bv6 = b.address().to_v6();
  if (auto c = av6.to_bytes() <=> bv6.to_bytes(); c != 0) return c;
  if (auto c = a.port() <=> b.port(); c != 0) return c;
  // The same link-local address on two interfaces is two different destinations, so the scope has
  // to count.
  return av6.scope_id() <=> bv6.scope_id();
}

// With id 7 and bytes 1 and 255 this gives "CustomAddr { id: 7, data: [1, 255] }".
std::string custom_debug(const CustomAddr& custom) {
  std::string out = "CustomAddr { id: " + std::to_string(custom.id) + ", data: [";
  for (std::size_t i = 0; i < custom.data.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(custom.data[i]);
  }
  return out + "] }";
}

}  // namespace

std::strong_ordering operator<=>(const TransportAddr& a, const TransportAddr& b) {
  // Different kinds are settled here, so below this line both values hold the same kind and
  // reading b through a's accessor is valid.
  if (auto c = a.value_.index() <=> b.value_.index(); c != 0) return c;
  switch (a.kind()) {
    case TransportAddr::Kind::kRelay:
      return a.relay_url() <=> b.relay_url();
    case TransportAddr::Kind::kIp:
      return compare_ip(a.ip(), b.ip());
    case TransportAddr::Kind::kCustom:
      return a.custom() <=> b.custom();
  }
  return std::strong_ordering::equal;
}

nlohmann::ordered_json AddressRecord::to_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& addr : addrs) {
    // Each address becomes an object with a single member, whose name tells the kind.
    nlohmann::ordered_json element = nlohmann::ordered_json::object();
    switch (addr.kind()) {
      case TransportAddr::Kind::kRelay:
        element["Relay"] = addr.relay_url();
        break;
      case TransportAddr::Kind::kIp:
        element["Ip"] = quic::format_endpoint(addr.ip());
        break;
      case TransportAddr::Kind::kCustom: {
        nlohmann::ordered_json custom = nlohmann::ordered_json::object();
        custom["id"] = addr.custom().id;
        custom["data"] = proto::to_hex(addr.custom().data);
        element["Custom"] = std::move(custom);
        break;
      }
    }
    list.push_back(std::move(element));
  }
  // An ordered object keeps insertion order, so "id" is written before "addrs".
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id.to_hex();
  out["addrs"] = std::move(list);
  return out;
}

std::string AddressRecord::debug_string() const {
  std::string out = "AddressRecord { id: NodePublicKey(" + id.to_hex() + "), addrs: {";
  bool first = true;
  for (const auto& addr : addrs) {
    if (!first) out += ", ";
    first = false;
    switch (addr.kind()) {
      case TransportAddr::Kind::kRelay:
        out += "Relay(" + addr.relay_url() + ")";
        break;
      case TransportAddr::Kind::kIp:
        out += "Ip(" + quic::format_endpoint(addr.ip()) + ")";
        break;
      case TransportAddr::Kind::kCustom:
        out += "Custom(" + custom_debug(addr.custom()) + ")";
        break;
    }
  }
  // Closes the address set and then the record; with no addresses the text ends in "addrs: {} }".
  return out + "} }";
}

}  // namespace zor::net
