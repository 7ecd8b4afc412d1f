// The Retry token check of the QUIC layer, which every client Initial carrying a token reaches.
// The first byte picks how the rest becomes a token: as it stands, or laid over a genuine token
// (XOR, cut to the input's length), so that the check meets noise as well as near-misses of a
// real token. A token may pass only unchanged, from the address and to the ID it was made for.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "quic/admission/retry_token.h"
#include "quic/endpoint/cid.h"

namespace {

using namespace zor::quic::detail;

constexpr ngtcp2_tstamp kMade = 1'000 * NGTCP2_SECONDS;

ngtcp2_cid cid_of(std::uint8_t fill, std::size_t len) {
  std::vector<std::uint8_t> bytes(len, fill);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, bytes.data(), len);
  return cid;
}

SockAddr client() {
  return SockAddr::from(asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.7"), 4433));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zor::fuzz::require;
  static const std::array<std::uint8_t, 32> kKey{7, 7, 7};
  static const RetryTokens tokens(kKey);
  static const ngtcp2_cid retry_scid = cid_of(0x5a, kScidLen);
  static const ngtcp2_cid odcid = cid_of(0xa5, kInitialDcidLen);
  static const std::vector<std::uint8_t> genuine = tokens.make(client(), retry_scid, odcid, kMade);
  require(!genuine.empty());
  if (size == 0) return 0;

  std::vector<std::uint8_t> token(data + 1, data + size);
  if (data[0] & 1) {
    for (std::size_t i = 0; i < token.size() && i < genuine.size(); ++i) token[i] ^= genuine[i];
  }
  const auto checked = tokens.check(token, client(), retry_scid, kMade + NGTCP2_SECONDS);
  if (checked) require(token == genuine && ngtcp2_cid_eq(&*checked, &odcid));
  return 0;
}
