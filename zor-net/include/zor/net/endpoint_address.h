// The address record of an endpoint: its identifier (the node's public key) and the transport
// addresses where it can be reached. Its JSON form reaches peers and files; nothing reads it back.
//
//   AddressRecord record{key, {TransportAddr::Ip(udp::endpoint(address_v4::loopback(), 4433))}};
//   record.to_json().dump();   // {"id":"<64 hex>","addrs":[{"Ip":"127.0.0.1:4433"}]}
//   record.debug_string();     // AddressRecord { id: NodePublicKey(<64 hex>), addrs: {Ip(...)} }
//
// Plain values, safe to copy between threads.
#pragma once

#include <asio/ip/udp.hpp>
#include <compare>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "zor/proto/identity.h"

namespace zor::net {

// The transport address of a custom transport: a transport identifier and opaque bytes. No
// custom transport exists on this platform, so none is ever produced.
struct CustomAddr {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;

  friend auto operator<=>(const CustomAddr&, const CustomAddr&) = default;
  friend bool operator==(const CustomAddr&, const CustomAddr&) = default;
};

// One place an endpoint can be reached. Ordered by kind (relay, then IP, then custom), then by
// value: relay URLs by text; socket addresses IPv4 before IPv6, then by address, then by port;
// custom addresses by identifier, then data.
class TransportAddr {
 public:
  enum class Kind { kRelay, kIp, kCustom };

  static TransportAddr Relay(std::string url) { return TransportAddr(RelayUrl{std::move(url)}); }
  static TransportAddr Ip(const asio::ip::udp::endpoint& address) { return TransportAddr(address); }
  static TransportAddr Custom(CustomAddr custom) { return TransportAddr(std::move(custom)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // Each accessor is valid only for its own kind.
  const std::string& relay_url() const { return std::get<RelayUrl>(value_).url; }
  const asio::ip::udp::endpoint& ip() const { return std::get<asio::ip::udp::endpoint>(value_); }
  const CustomAddr& custom() const { return std::get<CustomAddr>(value_); }

  friend std::strong_ordering operator<=>(const TransportAddr& a, const TransportAddr& b);
  friend bool operator==(const TransportAddr& a, const TransportAddr& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  struct RelayUrl {
    std::string url;
  };
  explicit TransportAddr(std::variant<RelayUrl, asio::ip::udp::endpoint, CustomAddr> value)
      : value_(std::move(value)) {}

  // Alternatives in the order of Kind, so that the index is the kind.
  std::variant<RelayUrl, asio::ip::udp::endpoint, CustomAddr> value_;
};

struct AddressRecord {
  proto::NodePublicKey id;
  // Sorted as TransportAddr orders, each address once; may be empty.
  std::set<TransportAddr> addrs;

  // {"id": 64 lowercase hex characters, "addrs": [{"Relay": url} | {"Ip": "a:p"} |
  //  {"Custom": {"id": n, "data": lowercase hex of the bytes}}, ...]} in set order.
  nlohmann::ordered_json to_json() const;

  // `AddressRecord { id: NodePublicKey(<hex>), addrs: {Relay(<url>), Ip(<a:p>), Custom(CustomAddr
  // { id: n, data: [b, ...] })} }`, for diagnostic lines.
  std::string debug_string() const;

  friend bool operator==(const AddressRecord&, const AddressRecord&) = default;
};

}  // namespace zor::net
