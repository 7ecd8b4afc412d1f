/*
 * Makes and checks Retry tokens without storing anything per client: make() seals what the
 * endpoint needs to remember under key_, and check() opens it again when the client sends it back.
 * Both calls therefore need the same key, either from one object or from two built with equal
 * keys.
 */
#include "quic/admission/retry_token.h"

#include <sodium.h>

#include "quic/endpoint/clock.h"

namespace zor::quic::detail {

RetryTokens::RetryTokens() { randombytes_buf(key_.data(), key_.size()); }

// A plain fill of a dying object may be dropped as a dead store; sodium_memzero is not.
RetryTokens::~RetryTokens() { sodium_memzero(key_.data(), key_.size()); }

std::vector<std::uint8_t> RetryTokens::make(const SockAddr& remote, const ngtcp2_cid& retry_scid,
                                            const ngtcp2_cid& odcid, ngtcp2_tstamp now) const {
  std::vector<std::uint8_t> token(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN);
  const ngtcp2_ssize n = ngtcp2_crypto_generate_retry_token(token.data(), key_.data(), key_.size(),
                                                            NGTCP2_PROTO_VER_V1, &remote.storage.sa,
                                                            remote.len, &retry_scid, &odcid, now);
  if (n <= 0) return {};
  // The buffer starts at the longest length a token can have and is cut here to the n bytes really
  // written.
  token.resize(static_cast<std::size_t>(n));
  return token;
}

std::optional<ngtcp2_cid> RetryTokens::check(std::span<const std::uint8_t> token,
                                             const SockAddr& remote, const ngtcp2_cid& dcid,
                                             ngtcp2_tstamp now) const {
  // Anything else (a NEW_TOKEN token, which we never issue, or noise) validates nothing.
  if (token.empty() || token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return std::nullopt;
  ngtcp2_cid odcid;
  if (ngtcp2_crypto_verify_retry_token(&odcid, token.data(), token.size(), key_.data(), key_.size(),
                                       NGTCP2_PROTO_VER_V1, &remote.storage.sa, remote.len, &dcid,
                                       to_ngtcp2(kRetryTokenLifetime), now) != 0) {
    return std::nullopt;
  }
  return odcid;
}

}  // namespace zor::quic::detail
