// What an endpoint publishes about itself on the local network, and how it asks for another.
//
//   record   TXT, class IN with the cache-flush bit (the record belongs to one endpoint alone)
//   name     "<id>._zor-core._udp.local": <id> is the endpoint's 32-byte key in lowercase base32
//            (RFC 4648 alphabet, no padding): 52 characters, one label
//   data     one "ip=<socket address>" string per address, in its usual text form
//            ("198.18.0.1:4433", "[fd00::1]:4433"), at most kMaxAddresses; strings of other
//            forms are skipped, so later versions may add some
//   ttl      kRecordTtl seconds while the endpoint lives; 0 withdraws it (goodbye)
//   query    one question for that name, type TXT, class IN, multicast reply
//
// Other responders ignore the name, since "_zor-core._udp" is a service of ours alone.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mdns/dns_message.h"
#include "zor/quic/key.h"

namespace zor::net::mdns {

inline constexpr std::uint32_t kRecordTtl = 120;
inline constexpr std::size_t kMaxAddresses = 16;

// 52 lowercase base32 characters.
std::string base32_key(const quic::PublicKeyBytes& key);
// Either case; nothing for any other length, character or a set padding bit.
std::optional<quic::PublicKeyBytes> key_from_base32(std::string_view text);

DnsName instance_name(const quic::PublicKeyBytes& key);
// The key that a name of our service names, or nothing.
std::optional<quic::PublicKeyBytes> key_of_instance(const DnsName& name);

// The record, with the first kMaxAddresses addresses.
DnsRecord endpoint_record(const quic::PublicKeyBytes& key,
                          std::span<const asio::ip::udp::endpoint> addresses, std::uint32_t ttl);

// Whole messages, ready to send.
std::vector<std::uint8_t> announcement_packet(const quic::PublicKeyBytes& key,
                                              std::span<const asio::ip::udp::endpoint> addresses,
                                              std::uint32_t ttl);
std::vector<std::uint8_t> query_packet(const quic::PublicKeyBytes& key);

// "198.18.0.1:4433" or "[fd00::1]:4433"; nothing for a scope, an unspecified or multicast
// address, port 0 or any other text.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

// One of our records found in a response.
struct Announcement {
  quic::PublicKeyBytes key;
  std::uint32_t ttl = 0;
  // At most kMaxAddresses, each once.
  std::vector<asio::ip::udp::endpoint> addresses;
};

// Our records among the answers and additional records of a response; others are skipped.
std::vector<Announcement> announcements_in(const DnsMessage& response);

// Whether a query asks for `key`'s record and does not already list it among its known answers
// with at least half of its time to live left (RFC 6762 section 7.1).
bool query_wants(const DnsMessage& query, const quic::PublicKeyBytes& key,
                 const DnsRecord& current);

// Whether a question for `key`'s record asks for a unicast reply (the top bit of its class).
bool asks_unicast(const DnsMessage& query, const quic::PublicKeyBytes& key);

}  // namespace zor::net::mdns
