/*
 * Judges each client Initial against counts of pending handshakes, and separately limits stateless
 * replies with a token bucket. An address is first turned into a narrow and a wide source key,
 * which judge() looks up without changing anything. The caller then ends any displaced handshake
 * and reports through started() and ended(), which keep the counts true.
 */
#include "quic/admission/handshake_admission.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zor::quic::detail {

namespace {

// Guards bounds_in_use, which each HandshakeAdmission copies once when constructed, so judge()
// needs no lock.
std::mutex bounds_mutex;
AdmissionBounds bounds_in_use;

}  // namespace

void set_admission_bounds_for_testing(const AdmissionBounds& bounds) {
  std::lock_guard lock(bounds_mutex);
  bounds_in_use = bounds;
}

base::Source source_of_address(const SockAddr& addr) {
  if (addr.storage.sa.sa_family == AF_INET) {
    return base::source_of_ipv4(std::span<const std::uint8_t, 4>(
        reinterpret_cast<const std::uint8_t*>(&addr.storage.in.sin_addr), 4));
  }
  return base::source_of_ipv6(std::span<const std::uint8_t, 16>(
      reinterpret_cast<const std::uint8_t*>(&addr.storage.in6.sin6_addr), 16));
}

base::Source source_of_stand_in(const SockAddr& stand_in) {
  // A stand-in's last 8 bytes name its path, then its peer (see StandInTable::address).
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&stand_in.storage.in6.sin6_addr) + 8;
  base::Source source;
  source.narrow.kind = base::SourceKey::Kind::kRelayedPeer;
  std::memcpy(source.narrow.bits.data(), bytes, 8);
  source.wide.kind = base::SourceKey::Kind::kRelayLink;
  // The first 4 of those 8 bytes alone form the wide key, so peers on one path share a group.
  std::memcpy(source.wide.bits.data(), bytes, 4);
  return source;
}

HandshakeAdmission::HandshakeAdmission() {
  std::lock_guard lock(bounds_mutex);
  bounds_ = bounds_in_use;
}

HandshakeAdmission::Judgement HandshakeAdmission::judge(const base::Source& source,
                                                        bool validated) const {
  // Comes before the per-source bound, so an unvalidated Initial gets a Retry even when its source
  // is full.
  if (!validated && pending_.size() >= bounds_.retry_threshold) return {Verdict::kRetry, {}};
  const bool relayed = source.narrow.kind == base::SourceKey::Kind::kRelayedPeer;
  if (pending_.count(source.narrow) >= (relayed ? bounds_.per_relayed_key : bounds_.per_source)) {
    return {Verdict::kDrop, {}};
  }
  std::optional<HandshakeId> displaced;
  // A full relay link gives up one of its own handshakes, even when the whole table is full too.
  if (relayed && pending_.group_count(source.wide) >= bounds_.per_relay) {
    displaced = pending_.oldest_displaced_within_group(source);
  } else if (pending_.size() >= bounds_.in_all) {
    displaced = pending_.oldest_displaced_by(source);
  } else {
    return {Verdict::kAccept, {}};
  }
  if (!displaced || !validated) return {Verdict::kDrop, {}};
  return {Verdict::kAccept, displaced};
}

void HandshakeAdmission::started(const base::Source& source, HandshakeId id) {
  pending_.add(source, id);
}

void HandshakeAdmission::ended(HandshakeId id) { pending_.remove(id); }

bool ReplyBudget::take(std::uint64_t now) {
  if (last_ != 0 && now > last_) {
    // At a rate of 10, 50 ms adds 0.5 token; fractions accumulate, and the cap limits a burst to
    // one second's worth.
    const double refill = static_cast<double>(now - last_) * rate_ / 1e9;
    tokens_ = std::min<double>(rate_, tokens_ + refill);
  }
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace zor::quic::detail
