// What the local network said about other endpoints: for each key the addresses of its latest
// record, until that record's time to live runs out or a goodbye withdraws it.
//
//   AddressCache cache(256);
//   cache.put(key, addresses, now + std::chrono::seconds(ttl), now);
//   if (auto found = cache.find(key, now)) connect_to(*found);
//
// Bounded: when full, an expired entry makes room, else the one that expires first. A plain
// value; the owner serialises access.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "zor/quic/key.h"

namespace zor::net::mdns {

class AddressCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AddressCache(std::size_t capacity) : capacity_(capacity) {}

  // Replaces whatever was known for `key`.
  void put(const quic::PublicKeyBytes& key, std::vector<asio::ip::udp::endpoint> addresses,
           Clock::time_point expires, Clock::time_point now);
  // Whether there was an entry.
  bool erase(const quic::PublicKeyBytes& key);
  // The addresses, unless the entry has expired (it is then dropped).
  std::optional<std::vector<asio::ip::udp::endpoint>> find(const quic::PublicKeyBytes& key,
                                                           Clock::time_point now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::vector<asio::ip::udp::endpoint> addresses;
    Clock::time_point expires;
  };

  std::size_t capacity_;
  std::map<quic::PublicKeyBytes, Entry> entries_;
};

}  // namespace zor::net::mdns
