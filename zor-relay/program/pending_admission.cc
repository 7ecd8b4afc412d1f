/*
 * Keeps a count per source and a total that equals their sum: admit raises both or neither, and
 * release lowers both, dropping a source at zero.
 */
#include "pending_admission.h"

#include <array>
#include <cstring>

#include "zor/base/keyed_hash.h"

namespace zor::relay {

std::size_t PendingAdmission::SourceHash::operator()(const Source& source) const {
  // Built by hand since Source has padding bytes, whose values could make equal keys hash apart.
  std::array<std::uint8_t, 9> bytes;
  bytes[0] = source.v6 ? 6 : 4;
  std::memcpy(bytes.data() + 1, &source.bits, sizeof source.bits);
  return base::keyed_hash(bytes);
}

PendingAdmission::Source PendingAdmission::source_of(const asio::ip::address& address) {
  Source out;
  if (address.is_v4()) {
    out.bits = address.to_v4().to_uint();
    return out;
  }
  const auto v6 = address.to_v6();
  // A v4-mapped IPv6 address gets the same key as its plain IPv4 form, so both draw on one
  // per-source count.
  if (v6.is_v4_mapped()) {
    out.bits = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint();
    return out;
  }
  const auto bytes = v6.to_bytes();
  out.v6 = true;
  std::memcpy(&out.bits, bytes.data(), sizeof out.bits);
  return out;
}

bool PendingAdmission::admit(const asio::ip::address& source) {
  if (total_ >= cap_) return false;
  const Source key = source_of(source);
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    it = counts_.emplace(key, 0).first;
  } else if (it->second >= per_source_) {
    return false;
  }
  ++it->second;
  ++total_;
  return true;
}

void PendingAdmission::release(const asio::ip::address& source) {
  auto it = counts_.find(source_of(source));
  if (it == counts_.end()) return;
  --total_;
  if (--it->second == 0) counts_.erase(it);
}

}  // namespace zor::relay
