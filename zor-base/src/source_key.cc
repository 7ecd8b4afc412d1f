/*
 * Turns addresses into the keys that tables count by, and hashes those keys; source_of passes the
 * raw bytes to the function for their family.
 */
#include "zor/base/source_key.h"

#include <algorithm>

#include "zor/base/keyed_hash.h"

namespace zor::base {

std::size_t SourceKeyHash::operator()(const SourceKey& key) const {
  std::array<std::uint8_t, 9> bytes;
  // The kind is hashed too: the /64 and /48 keys of 2001:db8:1:: hold the same bits.
  bytes[0] = static_cast<std::uint8_t>(key.kind);
  std::copy(key.bits.begin(), key.bits.end(), bytes.begin() + 1);
  return keyed_hash(bytes);
}

Source source_of_ipv4(std::span<const std::uint8_t, 4> address) {
  SourceKey key{SourceKey::Kind::kIpv4, {}};
  std::copy(address.begin(), address.end(), key.bits.begin());
  return {key, key};
}

Source source_of_ipv6(std::span<const std::uint8_t, 16> address) {
  constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Without this, all mapped addresses would share one /64, as their first 8 bytes are zero.
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.begin())) {
    return source_of_ipv4(address.subspan<12, 4>());
  }
  Source out;
  out.narrow.kind = SourceKey::Kind::kIpv6Net64;
  std::copy_n(address.begin(), 8, out.narrow.bits.begin());
  out.wide.kind = SourceKey::Kind::kIpv6Net48;
  // The last two bytes stay zero, so 2001:db8:1:1:: and 2001:db8:1:2:: get equal wide keys.
  std::copy_n(address.begin(), 6, out.wide.bits.begin());
  return out;
}

Source source_of(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return source_of_ipv4(bytes);
  }
  const auto bytes = address.to_v6().to_bytes();
  return source_of_ipv6(bytes);
}

}  // namespace zor::base
