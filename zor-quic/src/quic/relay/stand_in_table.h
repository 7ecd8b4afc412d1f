// The peers one relay path has stand-in addresses for (see relay_path.h), bounded.
//
// Anyone on a relay can send us datagrams from as many keys as they like, so an entry is made
// only for our own dial or for a datagram that can start a connection, and an entry that no
// connection holds is evicted, the one idle longest first, when room is needed. An entry held by
// a connection is never evicted: only real connections can fill the table. What the relay said
// about a key (Gone) is kept in the key's entry, so it is bounded with them.
//
// Strand only (the path's).
#pragma once

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>

#include "quic/endpoint/udp_socket.h"
#include "zor/base/keyed_hash.h"
#include "zor/quic/key.h"

namespace zor::quic::detail {

// Whether `datagram` can start a connection: a long-header Initial of the QUIC version we speak,
// in a datagram of the size a client's first Initial must have.
bool starts_connection(std::span<const std::uint8_t> datagram);

class StandInTable {
 public:
  // Peer 0 is the path's own address.
  static asio::ip::udp::endpoint address(std::uint32_t path, std::uint32_t peer);

  StandInTable(std::uint32_t path, std::size_t bound) : path_(path), bound_(bound) {}

  // The stand-in of `key`, or nothing when it has none. Marks the entry as just used: the idle
  // entry used longest ago goes first.
  std::optional<SockAddr> use(const PublicKeyBytes& key);
  // As use, but makes one when there is none: nothing when every entry is held.
  std::optional<SockAddr> make(const PublicKeyBytes& key);
  // The key behind a stand-in address of this table, or nullptr.
  const PublicKeyBytes* key_of(const asio::ip::udp::endpoint& stand_in) const;

  // A connection uses the stand-in (dial or accept) until it lets go; held entries stay.
  void hold(const asio::ip::udp::endpoint& stand_in);
  void let_go(const asio::ip::udp::endpoint& stand_in);
  bool any_held() const { return held_ > 0; }

  // The relay said the key has no link to it; remembered only for a key with an entry.
  // Returns whether it was remembered.
  bool set_gone(const PublicKeyBytes& key);
  bool gone(const PublicKeyBytes& key) const;
  void forget_gone(const PublicKeyBytes& key);
  void forget_all_gone();

  std::size_t size() const { return by_key_.size(); }

 private:
  struct Entry {
    PublicKeyBytes key;
    std::uint32_t peer = 0;
    std::uint32_t holds = 0;
    bool gone = false;
    std::list<Entry*>::iterator idle;  // valid while holds == 0
  };

  Entry* entry_at(const asio::ip::udp::endpoint& stand_in) const;
  std::uint32_t next_free_peer();

  const std::uint32_t path_;
  const std::size_t bound_;
  std::uint32_t next_peer_ = 1;
  std::size_t held_ = 0;
  std::unordered_map<PublicKeyBytes, Entry, base::KeyedHash> by_key_;
  std::unordered_map<std::uint32_t, Entry*> by_peer_;
  // Entries no connection holds, idle longest first.
  std::list<Entry*> idle_;
};

}  // namespace zor::quic::detail
