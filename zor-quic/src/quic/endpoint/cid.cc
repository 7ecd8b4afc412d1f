#include "quic/endpoint/cid.h"

#include <sodium.h>

#include <algorithm>

#include "zor/base/keyed_hash.h"

namespace zor::quic::detail {

CidKey::CidKey(const std::uint8_t* data, std::size_t len)
    : len_(std::min<std::size_t>(len, NGTCP2_MAX_CIDLEN)) {
  std::memcpy(data_.data(), data, len_);
}

// Peers choose a dialer's first ID and their reset tokens: keyed, so they cannot aim at a bucket.
std::size_t CidKey::hash() const { return base::keyed_hash(std::span(data_.data(), len_)); }

std::size_t ResetTokenHash::operator()(const ResetToken& token) const {
  return base::keyed_hash(token);
}

ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid;
  cid.datalen = len;
  randombytes_buf(cid.data, len);
  return cid;
}

void random_bytes(std::span<std::uint8_t> dest) { randombytes_buf(dest.data(), dest.size()); }

}  // namespace zor::quic::detail
