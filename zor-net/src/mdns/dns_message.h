// The DNS message form that multicast DNS uses (RFC 1035 section 4, RFC 6762 section 18). All
// numbers are big-endian.
//
//   header    id u16, flags u16, question count u16, answer count u16, authority count u16,
//             additional count u16
//   question  name, type u16, class u16 (top bit: a unicast reply is wanted)
//   record    name, type u16, class u16 (top bit: cache flush), ttl u32, data length u16, data
//   name      labels of 1 to 63 bytes, each behind its length byte, ended by a zero byte or by a
//             2-byte pointer (top two bits set, 14-bit offset) to the rest of an earlier name;
//             at most 255 bytes written out
//   TXT data  strings of 0 to 255 bytes, each behind its length byte
//
//   auto message = decode_dns_message(datagram);   // std::expected<DnsMessage, DnsError>
//   auto bytes = encode_dns_message(*message);     // names written out, never compressed
//
// Decoding trusts no count and no pointer from the packet: nothing is reserved from a count, a
// pointer must lead to an earlier name (so no pointer chain can loop), and a message of more than
// kMaxEntries questions and records is refused. Bytes after the last record are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zor::net::mdns {

inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;
// A response from an authoritative source (QR and AA set), opcode 0, no error.
inline constexpr std::uint16_t kFlagsResponse = 0x8400;

// The largest message multicast DNS allows (RFC 6762 section 17).
inline constexpr std::size_t kMaxMessage = 9000;
// Questions and records together; far above what any real message of this size carries.
inline constexpr std::size_t kMaxEntries = 256;

enum class DnsError {
  kTruncated,
  kBadLabel,
  kNameTooLong,
  kBadPointer,
  kTooManyEntries,
  kStringTooLong,
  kMessageTooLong,
};

// One fixed text per error.
std::string_view dns_error_text(DnsError error);

// The labels of a name, as they were received; compare with names_equal.
using DnsName = std::vector<std::string>;

// DNS compares names without regard to ASCII case.
bool names_equal(const DnsName& a, const DnsName& b);

struct DnsQuestion {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // without the top bit
  bool unicast_reply = false;

  friend bool operator==(const DnsQuestion&, const DnsQuestion&) = default;
};

struct DnsRecord {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // without the top bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> data;

  friend bool operator==(const DnsRecord&, const DnsRecord&) = default;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  bool is_response() const { return (flags & 0x8000) != 0; }
  std::uint8_t opcode() const { return static_cast<std::uint8_t>((flags >> 11) & 0x0f); }
  std::uint8_t rcode() const { return static_cast<std::uint8_t>(flags & 0x0f); }

  friend bool operator==(const DnsMessage&, const DnsMessage&) = default;
};

std::expected<DnsMessage, DnsError> decode_dns_message(std::span<const std::uint8_t> bytes);

// Refuses a label of 0 or more than 63 bytes or a name above 255 bytes (kBadLabel,
// kNameTooLong), record data above 65,535 bytes (kStringTooLong), more than kMaxEntries entries
// (kTooManyEntries) and a message above kMaxMessage bytes (kMessageTooLong).
std::expected<std::vector<std::uint8_t>, DnsError> encode_dns_message(const DnsMessage& message);

// The strings of TXT record data; kTruncated when a length runs past the end.
std::expected<std::vector<std::string>, DnsError> decode_txt(std::span<const std::uint8_t> data);
// kStringTooLong for a string above 255 bytes or data above 65,535 bytes.
std::expected<std::vector<std::uint8_t>, DnsError> encode_txt(
    const std::vector<std::string>& strings);

}  // namespace zor::net::mdns
