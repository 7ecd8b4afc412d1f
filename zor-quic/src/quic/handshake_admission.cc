/*
 * Reduces a peer address to a small tagged key and counts pending handshakes under it, so that an
 * Initial is judged from those counts alone. Judging changes nothing: the caller reports each
 * start and end, with the same key both times, or the counts drift. A relayed source is counted
 * twice, under its own key and its link's. The reply budget shares no state with this and depends
 * only on the times it is given.
 */
#include "quic/handshake_admission.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "zor/base/keyed_hash.h"

namespace zor::quic::detail {

namespace {

constexpr std::uint8_t kRelayedPeer = 0x10;
constexpr std::uint8_t kRelayLink = 0x11;

}  // namespace

SourceKey SourceKey::of(const SockAddr& addr) {
  SourceKey key;
  if (addr.storage.sa.sa_family == AF_INET) {
    key.bytes[0] = 4;
    std::memcpy(&key.bytes[1], &addr.storage.in.sin_addr, 4);
  } else if (addr.storage.sa.sa_family == AF_INET6) {
    key.bytes[0] = 6;
    std::memcpy(&key.bytes[1], &addr.storage.in6.sin6_addr, 8);
  }
  return key;
}

SourceKey SourceKey::relayed(const SockAddr& stand_in) {
  // A stand-in's last 8 bytes name its path and its peer (see StandInTable::address).
  SourceKey key;
  key.bytes[0] = kRelayedPeer;
  std::memcpy(&key.bytes[1],
              reinterpret_cast<const std::uint8_t*>(&stand_in.storage.in6.sin6_addr) + 8, 8);
  return key;
}

std::optional<SourceKey> SourceKey::link() const {
  if (bytes[0] != kRelayedPeer) return std::nullopt;
  SourceKey key;
  // A tag of its own keeps a link's count apart from that of a peer whose key holds the same
  // bytes.
  key.bytes[0] = kRelayLink;
  std::memcpy(&key.bytes[1], &bytes[1], 4);
  return key;
}

std::size_t SourceKeyHash::operator()(const SourceKey& key) const {
  return base::keyed_hash(key.bytes);
}

HandshakeAdmission::Verdict HandshakeAdmission::judge(const SourceKey& source,
                                                      bool validated) const {
  // Tested before the total bound: with 512 pending, an unvalidated Initial still gets kRetry, a
  // validated one kDrop.
  if (!validated && pending_ >= kRetryThreshold) return Verdict::kRetry;
  if (pending_ >= kMaxPendingHandshakes) return Verdict::kDrop;
  if (count(source) >= kMaxPendingPerSource) return Verdict::kDrop;
  if (auto link = source.link(); link && count(*link) >= kMaxPendingPerRelay) return Verdict::kDrop;
  return Verdict::kAccept;
}

std::size_t HandshakeAdmission::count(const SourceKey& key) const {
  auto it = per_source_.find(key);
  return it == per_source_.end() ? 0 : it->second;
}

void HandshakeAdmission::started(const SourceKey& source) {
  ++pending_;
  ++per_source_[source];
  if (auto link = source.link()) ++per_source_[*link];
}

void HandshakeAdmission::ended(const SourceKey& source) {
  if (pending_ > 0) --pending_;
  auto forget = [&](const SourceKey& key) {
    auto it = per_source_.find(key);
    // Erasing at zero keeps the map down to keys with handshakes pending.
    if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
  };
  forget(source);
  if (auto link = source.link()) forget(*link);
}

bool ReplyBudget::take(std::uint64_t now) {
  if (last_ != 0 && now > last_) {
    // Nanoseconds to tokens: at a rate of 100, 25 ms add 2.5. The cap keeps a long idle time from
    // saving up more than one second's worth.
    const double refill = static_cast<double>(now - last_) * rate_ / 1e9;
    tokens_ = std::min<double>(rate_, tokens_ + refill);
  }
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace zor::quic::detail
