/*
 * Turns an endpoint's key and socket addresses into a TXT record and whole messages, and reads the
 * same things back out of received messages. The key travels as base32 text in the first label of
 * the record's name, so encoding and decoding must stay exact inverses: a query is matched by
 * comparing names, while a found record is decoded back to its key. Results depend on the
 * arguments alone. Input that does not parse yields nothing, and a bad record or string is skipped
 * without spoiling its neighbours.
 */
#include "mdns/endpoint_record.h"

#include <algorithm>
#include <charconv>

#include "zor/quic/endpoint/address_text.h"

namespace zor::net::mdns {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::size_t kBase32Length = 52;
constexpr std::string_view kAddressKey = "ip=";

// Built on the first call, then shared. instance_name takes begin() and end() from two separate
// calls, which is valid only because both return the same vector.
const DnsName& service_suffix() {
  static const DnsName suffix{"_zor-core", "_udp", "local"};
  return suffix;
}

// TXT keys compare without regard to ASCII case (RFC 6763 section 6.4).
bool is_address_string(std::string_view s) {
  // The size test comes first, so the three indexed characters exist.
  return s.size() >= kAddressKey.size() && (s[0] == 'i' || s[0] == 'I') &&
         (s[1] == 'p' || s[1] == 'P') && s[2] == '=';
}

// Letters give 0 to 25 and digits 26 to 31, so '7' gives '7' - '2' + 26 = 31. Both cases are taken
// because names match without regard to case.
int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Five characters at most keep the value at or below 99999, so it cannot overflow, and the range
// test then refuses 65536 and up. Comparing `end` refuses trailing text such as "44x".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Bits queue up in `buffer` and leave five at a time from the top. Bits already written shift
// upwards and are masked off, so they need no clearing. A first byte of 0xff writes '7' (31) and
// leaves three one bits waiting.
std::string base32_key(const quic::PublicKeyBytes& key) {
  std::string out;
  out.reserve(kBase32Length);
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : key) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  // 256 bits make 51 full characters and leave one bit. Four zero bits fill it up, so the 52nd
  // character is 'a' (0) or 'q' (16).
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

std::optional<quic::PublicKeyBytes> key_from_base32(std::string_view text) {
  // This length also bounds the writes below: 52 * 5 = 260 bits complete exactly 32 bytes, so `n`
  // stays within the key.
  if (text.size() != kBase32Length) return std::nullopt;
  quic::PublicKeyBytes key{};
  unsigned buffer = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : text) {
    const int value = base32_value(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<unsigned>(value);
    bits += 5;
    if (bits >= 8) {
      // The cast drops older bits still standing above the wanted eight.
      key[n++] = static_cast<std::uint8_t>(buffer >> (bits - 8));
      bits -= 8;
    }
  }
  // 52 characters carry 260 bits: the last 4 must be zero, so each key has one spelling.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return key;
}

DnsName instance_name(const quic::PublicKeyBytes& key) {
  DnsName name{base32_key(key)};
  name.insert(name.end(), service_suffix().begin(), service_suffix().end());
  return name;
}

std::optional<quic::PublicKeyBytes> key_of_instance(const DnsName& name) {
  // An exact label count makes both begin() + 1 and front() valid below.
  if (name.size() != 1 + service_suffix().size()) return std::nullopt;
  if (!names_equal(DnsName(name.begin() + 1, name.end()), service_suffix())) return std::nullopt;
  return key_from_base32(name.front());
}

DnsRecord endpoint_record(const quic::PublicKeyBytes& key,
                          std::span<const asio::ip::udp::endpoint> addresses, std::uint32_t ttl) {
  std::vector<std::string> strings;
  // span::first requires a count no larger than the span, hence the min.
  for (const auto& address : addresses.first(std::min(addresses.size(), kMaxAddresses))) {
    strings.push_back(std::string(kAddressKey) + quic::format_endpoint(address));
  }
  DnsRecord record{instance_name(key), kTypeTxt, kClassIn, true, ttl, {}};
  // At most 16 strings of at most 56 bytes: always within TXT limits.
  if (auto data = encode_txt(strings)) record.data = std::move(*data);
  return record;
}

// A `ttl` of 0 turns the same message into a goodbye. An empty result means that encoding failed.
std::vector<std::uint8_t> announcement_packet(const quic::PublicKeyBytes& key,
                                              std::span<const asio::ip::udp::endpoint> addresses,
                                              std::uint32_t ttl) {
  DnsMessage message;
  message.flags = kFlagsResponse;
  message.answers.push_back(endpoint_record(key, addresses, ttl));
  auto bytes = encode_dns_message(message);
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> query_packet(const quic::PublicKeyBytes& key) {
  DnsMessage message;
  // The flags stay 0, which marks a query with opcode 0; a receiver tells it from a response by
  // the top bit.
  message.questions.push_back(DnsQuestion{instance_name(key), kTypeTxt, kClassIn, false});
  auto bytes = encode_dns_message(message);
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// The opening bracket alone chooses the family: with it only IPv6 is parsed, without it only IPv4.
// Unbracketed IPv6 text therefore fails in make_address_v4.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  asio::ip::address address;
  std::string_view port_text;
  std::error_code ec;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // In "[fd00::1]:4433" `close` is 8, so the host is the 7 characters from 1 and the port starts
    // at 10.
    const std::string host(text.substr(1, close - 1));
    // A scope names an interface of the host that wrote it and means nothing here, though
    // make_address_v6 can accept one.
    if (host.find('%') != std::string::npos) return std::nullopt;
    address = asio::ip::make_address_v6(host, ec);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    port_text = text.substr(colon + 1);
  }
  if (ec || address.is_unspecified() || address.is_multicast()) return std::nullopt;
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  return asio::ip::udp::endpoint(address, *port);
}

// A record with no usable address still gives an entry with an empty list, so that a goodbye is
// reported whatever its data holds. Two records for one key give two entries.
std::vector<Announcement> announcements_in(const DnsMessage& response) {
  std::vector<Announcement> out;
  for (const auto* section : {&response.answers, &response.additionals}) {
    for (const auto& record : *section) {
      if (record.type != kTypeTxt || record.klass != kClassIn) continue;
      auto key = key_of_instance(record.name);
      if (!key) continue;
      auto strings = decode_txt(record.data);
      if (!strings) continue;
      Announcement found{*key, record.ttl, {}};
      for (const auto& s : *strings) {
        // Only addresses that were kept count towards the limit; duplicates and skipped strings do
        // not.
        if (found.addresses.size() == kMaxAddresses) break;
        if (!is_address_string(s)) continue;
        auto address = parse_socket_address(std::string_view(s).substr(kAddressKey.size()));
        if (address && std::find(found.addresses.begin(), found.addresses.end(), *address) ==
                           found.addresses.end()) {
          found.addresses.push_back(*address);
        }
      }
      out.push_back(std::move(found));
    }
  }
  return out;
}

namespace {

bool asks_for(const DnsQuestion& q, const DnsName& name) {
  return (q.type == kTypeTxt || q.type == kTypeAny) &&
         (q.klass == kClassIn || q.klass == kClassAny) && names_equal(q.name, name);
}

}  // namespace

bool query_wants(const DnsMessage& query, const quic::PublicKeyBytes& key,
                 const DnsRecord& current) {
  const DnsName name = instance_name(key);
  const bool asked = std::any_of(query.questions.begin(), query.questions.end(),
                                 [&](const auto& q) { return asks_for(q, name); });
  if (!asked) return false;
  const bool known = std::any_of(query.answers.begin(), query.answers.end(), [&](const auto& r) {
    // With a current ttl of 120, a listed ttl of 60 silences the answer and 59 does not. The data
    // must match byte for byte, so a querier holding older addresses is still answered.
    return r.type == kTypeTxt && r.klass == kClassIn && r.ttl >= current.ttl / 2 &&
           r.data == current.data && names_equal(r.name, name);
  });
  return !known;
}

// The bit counts only on a question that asks for this key; other questions in the message have no
// say.
bool asks_unicast(const DnsMessage& query, const quic::PublicKeyBytes& key) {
  const DnsName name = instance_name(key);
  return std::any_of(query.questions.begin(), query.questions.end(),
                     [&](const auto& q) { return q.unicast_reply && asks_for(q, name); });
}

}  // namespace zor::net::mdns
