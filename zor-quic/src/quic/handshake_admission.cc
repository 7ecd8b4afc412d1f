#include "quic/handshake_admission.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace zor::quic::detail {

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

std::size_t SourceKeyHash::operator()(const SourceKey& key) const {
  std::uint64_t a = 0;
  std::uint8_t b = 0;
  std::memcpy(&a, &key.bytes[1], 8);
  b = key.bytes[0];
  return std::hash<std::uint64_t>{}(a ^ (std::uint64_t{b} << 56));
}

HandshakeAdmission::Verdict HandshakeAdmission::judge(const SourceKey& source,
                                                      bool validated) const {
  if (!validated && pending_ >= kRetryThreshold) return Verdict::kRetry;
  if (pending_ >= kMaxPendingHandshakes) return Verdict::kDrop;
  if (auto it = per_source_.find(source);
      it != per_source_.end() && it->second >= kMaxPendingPerSource) {
    return Verdict::kDrop;
  }
  return Verdict::kAccept;
}

void HandshakeAdmission::started(const SourceKey& source) {
  ++pending_;
  ++per_source_[source];
}

void HandshakeAdmission::ended(const SourceKey& source) {
  if (pending_ > 0) --pending_;
  auto it = per_source_.find(source);
  if (it == per_source_.end()) return;
  if (--it->second == 0) per_source_.erase(it);
}

bool ReplyBudget::take(std::uint64_t now) {
  if (last_ != 0 && now > last_) {
    const double refill = static_cast<double>(now - last_) * rate_ / 1e9;
    tokens_ = std::min<double>(rate_, tokens_ + refill);
  }
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace zor::quic::detail
