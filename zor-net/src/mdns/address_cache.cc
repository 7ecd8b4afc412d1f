/*
 * Bounds the map only when a new key arrives and drops stale entries lazily, on a lookup of that
 * key or in a sweep once the map is full.
 */
#include "mdns/address_cache.h"

#include <algorithm>

namespace zor::net::mdns {

void AddressCache::put(const quic::PublicKeyBytes& key,
                       std::vector<asio::ip::udp::endpoint> addresses, Clock::time_point expires,
                       Clock::time_point now) {
  // With no room at all, the eviction below would erase the end iterator of an empty map.
  if (capacity_ == 0) return;
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second = Entry{std::move(addresses), expires};
    return;
  }
  if (entries_.size() >= capacity_) {
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
  }
  // The sweep may have freed nothing. Removing one entry is enough, since the map never exceeds
  // capacity_.
  if (entries_.size() >= capacity_) {
    auto first = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    entries_.erase(first);
  }
  entries_.emplace(key, Entry{std::move(addresses), expires});
}

bool AddressCache::erase(const quic::PublicKeyBytes& key) { return entries_.erase(key) > 0; }

std::optional<std::vector<asio::ip::udp::endpoint>> AddressCache::find(
    const quic::PublicKeyBytes& key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.expires <= now) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.addresses;
}

}  // namespace zor::net::mdns
