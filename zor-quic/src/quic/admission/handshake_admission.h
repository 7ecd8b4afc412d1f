// Which client Initials may start a connection, so that handshakes that never complete cannot
// lock honest peers out (address validation as QUIC's Retry provides it).
//
// While few handshakes are pending, an Initial is accepted at once: a Retry would cost every
// dial a round trip. From the Retry threshold on, an Initial without a valid Retry token is
// answered with a Retry (no state kept), so only clients that own their source address take
// further slots.
//
// Pending handshakes are shared by source (zor/base/source_key.h): an IPv4 address, an IPv6 /64
// under its /48, or, through a relay, one peer key under its relay link (the relay vouches for
// the key, but keys cost nothing, so a key's own bound is small). When the table, or a relay
// link's share of it, is full, an Initial that proved its address takes the slot of the oldest
// pending handshake of the source holding the most, provided it holds fewer itself; otherwise it
// is dropped and the client tries again after its probe time-out. A source that answers every
// Retry then keeps at most an even share, however many handshakes it starts. Only a proven
// address displaces: without a Retry token the source may be forged.
//
// Strand only (the endpoint's receive path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/endpoint/udp_socket.h"
#include "zor/base/fair_share.h"
#include "zor/base/source_key.h"

namespace zor::quic::detail {

// Pending handshakes from which Initials must carry a Retry token.
inline constexpr std::size_t kRetryThreshold = 32;
// Pending handshakes of one source: above a burst of fifty dials from one host at once.
inline constexpr std::size_t kMaxPendingPerSource = 64;
// Pending handshakes of one peer key through a relay: a peer dials a node a few times at once,
// and an attacker has as many keys as it likes.
inline constexpr std::size_t kMaxPendingPerRelayedKey = 8;
// Pending handshakes of all sources together.
inline constexpr std::size_t kMaxPendingHandshakes = 512;
// Pending handshakes of all peers of one relay link: the relay's clients never hold every slot.
inline constexpr std::size_t kMaxPendingPerRelay = kMaxPendingHandshakes / 2;

struct AdmissionBounds {
  std::size_t retry_threshold = kRetryThreshold;
  std::size_t per_source = kMaxPendingPerSource;
  std::size_t per_relayed_key = kMaxPendingPerRelayedKey;
  std::size_t in_all = kMaxPendingHandshakes;
  std::size_t per_relay = kMaxPendingPerRelay;
};
// Tests lower the bounds to reach them quickly; endpoints created afterwards use them.
void set_admission_bounds_for_testing(const AdmissionBounds& bounds);

// The source an Initial from `addr` counts against: its address, or for a relay path's
// stand-in, the peer key behind it under the relay link it came through.
base::Source source_of_address(const SockAddr& addr);
base::Source source_of_stand_in(const SockAddr& stand_in);

class HandshakeAdmission {
 public:
  // A pending handshake: the accepting connection's address.
  using HandshakeId = std::uintptr_t;
  enum class Verdict { kAccept, kRetry, kDrop };
  struct Judgement {
    Verdict verdict;
    // With kAccept: the pending handshake that must end first to make room.
    std::optional<HandshakeId> displaced;
  };

  HandshakeAdmission();

  // For an Initial from `source`; `validated` when it carried a valid Retry token.
  Judgement judge(const base::Source& source, bool validated) const;
  void started(const base::Source& source, HandshakeId id);
  // The handshake completed or failed; nothing for one that is not pending.
  void ended(HandshakeId id);
  std::size_t pending() const { return pending_.size(); }
  // Pending handshakes of a source (narrow) or of the group above it (wide).
  std::size_t count(const base::SourceKey& narrow) const { return pending_.count(narrow); }
  std::size_t group_count(const base::SourceKey& wide) const { return pending_.group_count(wide); }

 private:
  AdmissionBounds bounds_;
  base::FairShare<HandshakeId> pending_;
};

// A token bucket for the replies the endpoint sends without any connection state (version
// negotiation, stateless resets): whoever forges packets to us cannot make us send more than
// `rate` of them a second.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::uint32_t per_second) : rate_(per_second), tokens_(per_second) {}
  // Takes one reply's worth at time `now` (ns); false while the budget is spent.
  bool take(std::uint64_t now);

 private:
  std::uint32_t rate_;
  double tokens_;
  std::uint64_t last_ = 0;
};

}  // namespace zor::quic::detail
