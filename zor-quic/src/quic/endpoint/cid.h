// Connection IDs and stateless-reset tokens as keys of the endpoint's routing tables.
//
// Every connection ID this endpoint issues, as dialer or acceptor, is kScidLen bytes long: short
// headers do not carry the length, so the endpoint can decode them only with one fixed length.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>

namespace zor::quic::detail {

inline constexpr std::size_t kScidLen = 16;
// A dialer's first destination ID is random and must be at least 8 bytes.
inline constexpr std::size_t kInitialDcidLen = 18;

class CidKey {
 public:
  CidKey(const std::uint8_t* data, std::size_t len);
  explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}

  bool operator==(const CidKey& other) const {
    return len_ == other.len_ && std::memcmp(data_.data(), other.data_.data(), len_) == 0;
  }
  std::size_t hash() const;

 private:
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data_{};
  std::size_t len_;
};

struct CidKeyHash {
  std::size_t operator()(const CidKey& key) const { return key.hash(); }
};

using ResetToken = std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>;

struct ResetTokenHash {
  std::size_t operator()(const ResetToken& token) const;
};

// A random connection ID of `len` bytes.
ngtcp2_cid random_cid(std::size_t len);

// Fills `dest` with random bytes.
void random_bytes(std::span<std::uint8_t> dest);

}  // namespace zor::quic::detail
