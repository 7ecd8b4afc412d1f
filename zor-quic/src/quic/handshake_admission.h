// Which client Initials may start a connection, so that handshakes that never complete cannot
// lock honest peers out (address validation as QUIC's Retry provides it).
//
// While few handshakes are pending, an Initial is accepted at once: a Retry would cost every
// dial a round trip. From kRetryThreshold pending handshakes on, an Initial without a valid
// Retry token is answered with a Retry (no state kept), so only clients that own their source
// address take further slots. Pending handshakes are bounded per source (an IPv4 address, or an
// IPv6 /64, which one host typically holds; through a relay, one peer key, which the relay
// vouches for), per relay link, and in all; beyond a bound an Initial is dropped and the client
// tries again after its probe time-out.
//
// Strand only (the endpoint's receive path).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "quic/udp_socket.h"

namespace zor::quic::detail {

// Pending handshakes from which Initials must carry a Retry token.
inline constexpr std::size_t kRetryThreshold = 32;
// Pending handshakes of one source: above a burst of fifty dials from one host at once.
inline constexpr std::size_t kMaxPendingPerSource = 64;
// Pending handshakes of all sources together.
inline constexpr std::size_t kMaxPendingHandshakes = 512;
// Pending handshakes of all peers of one relay link: the relay's clients never hold every slot.
inline constexpr std::size_t kMaxPendingPerRelay = kMaxPendingHandshakes / 2;

// The part of an address that one party is assumed to hold: IPv4 address, or IPv6 /64; for a
// relay path's stand-in, the stand-in itself (one peer key).
struct SourceKey {
  std::array<std::uint8_t, 9> bytes{};  // tag, then the address bytes

  static SourceKey of(const SockAddr& addr);
  // For the stand-in address of a peer reached through a relay path.
  static SourceKey relayed(const SockAddr& stand_in);
  // The relay link a relayed source came through, under whose bound it also counts.
  std::optional<SourceKey> link() const;
  bool operator==(const SourceKey&) const = default;
};

struct SourceKeyHash {
  std::size_t operator()(const SourceKey& key) const;
};

class HandshakeAdmission {
 public:
  enum class Verdict { kAccept, kRetry, kDrop };

  // For an Initial from `source`; `validated` when it carried a valid Retry token.
  Verdict judge(const SourceKey& source, bool validated) const;
  void started(const SourceKey& source);
  // The handshake completed or failed.
  void ended(const SourceKey& source);
  std::size_t pending() const { return pending_; }

 private:
  std::size_t count(const SourceKey& key) const;

  std::size_t pending_ = 0;
  // Per source, and per relay link under the link's own key.
  std::unordered_map<SourceKey, std::size_t, SourceKeyHash> per_source_;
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
