/*
 * Gives each public key on one relay path a made-up IPv6 address and finds the key again from that
 * address. by_key_ owns the entries, while by_peer_ and idle_ hold pointers into it, so an evicted
 * entry has to leave all three. hold and let_go take an entry off the idle list and put it back,
 * and make evicts from the front of that list when the table is at its bound.
 */
#include "quic/relay/stand_in_table.h"

#include <ngtcp2/ngtcp2.h>

namespace zor::quic::detail {

namespace {

// RFC 9000 §14.1: a client's first Initial comes in a datagram of at least 1200 bytes.
constexpr std::size_t kMinInitialDatagram = 1200;

}  // namespace

bool starts_connection(std::span<const std::uint8_t> datagram) {
  // The size check also covers the reads of bytes 0 to 4 below.
  if (datagram.size() < kMinInitialDatagram) return false;
  const std::uint8_t first = datagram[0];
  // Long header, fixed bit, packet type 0 (Initial in version 1).
  if ((first & 0xf0) != 0xc0) return false;
  const std::uint32_t version = std::uint32_t{datagram[1]} << 24 |
                                std::uint32_t{datagram[2]} << 16 | std::uint32_t{datagram[3]} << 8 |
                                datagram[4];
  return version == NGTCP2_PROTO_VER_V1;
}

asio::ip::udp::endpoint StandInTable::address(std::uint32_t path, std::uint32_t peer) {
  asio::ip::address_v6::bytes_type bytes{};
  bytes[0] = 0x01;  // 100::/64, discard-only
  for (int i = 0; i < 4; ++i) {
    // Both numbers are written high byte first: path 1 and peer 2 give 100::1:0:2.
    bytes[8 + i] = static_cast<std::uint8_t>(path >> (24 - 8 * i));
    bytes[12 + i] = static_cast<std::uint8_t>(peer >> (24 - 8 * i));
  }
  return {asio::ip::address_v6(bytes), 1};
}

std::optional<SockAddr> StandInTable::use(const PublicKeyBytes& key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  Entry& entry = it->second;
  // Splicing relinks the same node, so entry.idle stays valid. A held entry is not in the list,
  // and its iterator must not be used.
  if (entry.holds == 0) idle_.splice(idle_.end(), idle_, entry.idle);
  return SockAddr::from(address(path_, entry.peer));
}

std::optional<SockAddr> StandInTable::make(const PublicKeyBytes& key) {
  if (auto found = use(key)) return found;
  if (by_key_.size() >= bound_) {
    if (idle_.empty()) return std::nullopt;
    Entry* oldest = idle_.front();
    idle_.pop_front();
    // by_peer_ goes first, because erasing from by_key_ destroys the entry that oldest points to.
    by_peer_.erase(oldest->peer);
    by_key_.erase(oldest->key);
  }
  // Pointers to unordered_map elements survive a rehash, so &entry can be kept in the other two
  // containers.
  Entry& entry = by_key_[key];
  entry.key = key;
  entry.peer = next_free_peer();
  entry.idle = idle_.insert(idle_.end(), &entry);
  by_peer_.emplace(entry.peer, &entry);
  return SockAddr::from(address(path_, entry.peer));
}

std::uint32_t StandInTable::next_free_peer() {
  // Numbers are not reused while the counter goes round, so a stand-in that was let go does not
  // stand for another key at once; past 2^32 it skips the numbers still in use.
  for (;;) {
    const std::uint32_t peer = next_peer_++;
    if (peer != 0 && !by_peer_.contains(peer)) return peer;
  }
}

StandInTable::Entry* StandInTable::entry_at(const asio::ip::udp::endpoint& stand_in) const {
  if (!stand_in.address().is_v6()) return nullptr;
  const auto bytes = stand_in.address().to_v6().to_bytes();
  std::uint32_t path = 0;
  std::uint32_t peer = 0;
  for (int i = 0; i < 4; ++i) {
    path = path << 8 | bytes[8 + i];
    peer = peer << 8 | bytes[12 + i];
  }
  // Rebuilding the address and comparing it whole also rejects a wrong prefix or port, which the
  // two numbers alone would not show.
  if (path != path_ || address(path, peer) != stand_in) return nullptr;
  auto it = by_peer_.find(peer);
  return it == by_peer_.end() ? nullptr : it->second;
}

const PublicKeyBytes* StandInTable::key_of(const asio::ip::udp::endpoint& stand_in) const {
  const Entry* entry = entry_at(stand_in);
  return entry != nullptr ? &entry->key : nullptr;
}

void StandInTable::hold(const asio::ip::udp::endpoint& stand_in) {
  Entry* entry = entry_at(stand_in);
  if (entry == nullptr) return;
  if (entry->holds++ == 0) {
    idle_.erase(entry->idle);
    ++held_;
  }
}

void StandInTable::let_go(const asio::ip::udp::endpoint& stand_in) {
  Entry* entry = entry_at(stand_in);
  // Without the zero check an extra let_go would wrap the unsigned count.
  if (entry == nullptr || entry->holds == 0) return;
  if (--entry->holds == 0) {
    entry->idle = idle_.insert(idle_.end(), entry);
    --held_;
  }
}

bool StandInTable::set_gone(const PublicKeyBytes& key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return false;
  it->second.gone = true;
  return true;
}

bool StandInTable::gone(const PublicKeyBytes& key) const {
  auto it = by_key_.find(key);
  return it != by_key_.end() && it->second.gone;
}

void StandInTable::forget_gone(const PublicKeyBytes& key) {
  if (auto it = by_key_.find(key); it != by_key_.end()) it->second.gone = false;
}

void StandInTable::forget_all_gone() {
  for (auto& [key, entry] : by_key_) entry.gone = false;
}

}  // namespace zor::quic::detail
