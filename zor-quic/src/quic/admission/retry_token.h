// Address validation tokens for Retry packets: a token binds the client's address (with port),
// the Initial's destination ID and the time it was made, sealed with a key of this endpoint.
//
//   RetryTokens tokens;                                  // a fresh random key
//   auto token = tokens.make(from, retry_scid, odcid, now_ns());
//   auto odcid = tokens.check(hd_token, from, hd.dcid, now_ns());   // nullopt: refuse
//
// The key lives only as long as the endpoint: a token is good for kRetryTokenLifetime, and a
// restarted endpoint simply answers with a fresh Retry. Not thread-safe beyond const use.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quic/endpoint/udp_socket.h"

namespace zor::quic::detail {

// A Retry is answered within a round trip; this leaves room for slow paths and nothing more.
inline constexpr std::chrono::milliseconds kRetryTokenLifetime{5'000};

class RetryTokens {
 public:
  RetryTokens();
  explicit RetryTokens(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  ~RetryTokens();
  RetryTokens(const RetryTokens&) = delete;
  RetryTokens& operator=(const RetryTokens&) = delete;

  // The token for a Retry sent to `remote` with source ID `retry_scid`, answering an Initial
  // whose destination ID was `odcid`; empty if it cannot be made.
  std::vector<std::uint8_t> make(const SockAddr& remote, const ngtcp2_cid& retry_scid,
                                 const ngtcp2_cid& odcid, ngtcp2_tstamp now) const;

  // The original destination ID sealed in `token`, when the token was made by this key for
  // `remote`, the Initial's destination ID is the Retry's source ID, and it has not expired.
  std::optional<ngtcp2_cid> check(std::span<const std::uint8_t> token, const SockAddr& remote,
                                  const ngtcp2_cid& dcid, ngtcp2_tstamp now) const;

 private:
  std::array<std::uint8_t, 32> key_{};
};

}  // namespace zor::quic::detail
