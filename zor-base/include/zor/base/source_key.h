// Who a connection or handshake is counted against: the part of its address that one party is
// assumed to hold. Addresses cost little (a host holds many IPv6 addresses, a home a whole /56),
// so every table that others fill is shared by source, never first come, first served.
//
// An IPv4 address is one source. An IPv6 address counts against its /64 (what one host usually
// holds) and, one level up, against its /48 (what one site usually holds); an IPv4-mapped IPv6
// address counts as the IPv4 address. Other kinds of source (a peer key reached through a relay,
// and the relay link above it) are made by their users with a kind of their own.
//
//   const Source source = source_of(peer.address());
//   table.add(source, id);   // counts against source.narrow and source.wide
#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zor::base {

struct SourceKey {
  enum class Kind : std::uint8_t { kNone, kIpv4, kIpv6Net64, kIpv6Net48, kRelayedPeer, kRelayLink };

  Kind kind = Kind::kNone;
  std::array<std::uint8_t, 8> bits{};

  auto operator<=>(const SourceKey&) const = default;
};

struct SourceKeyHash {
  std::size_t operator()(const SourceKey& key) const;
};

// A source and the group above it. For an IPv4 address both are the address itself.
struct Source {
  SourceKey narrow;
  SourceKey wide;

  bool operator==(const Source&) const = default;
};

Source source_of_ipv4(std::span<const std::uint8_t, 4> address);
Source source_of_ipv6(std::span<const std::uint8_t, 16> address);
Source source_of(const asio::ip::address& address);

}  // namespace zor::base
