#include <optional>

#include "field25519.h"
#include "zor/proto/hex.h"
#include "zor/proto/identity.h"

namespace zor::proto {
namespace {

using namespace internal;

// RFC 8032 section 5.1.3, minus its two refusals (y >= p, and x = 0 with the sign bit set):
// peers may present such encodings and the node must still accept them.
std::optional<EdwardsPoint> decode_point(const std::array<std::uint8_t, 32>& bytes) {
  const bool x_odd = (bytes[31] & 0x80) != 0;
  const Fe y = fe_from_bytes(bytes);
  const Fe y2 = fe_sq(y);
  const Fe u = fe_sub(y2, fe_one());                          // y^2 - 1
  const Fe v = fe_add(fe_mul(fe_edwards_d(), y2), fe_one());  // d y^2 + 1, never 0 on Ed25519

  // x = u v^3 (u v^7)^((p-5)/8) is a square root of u/v, or of -u/v, when either exists.
  const Fe v3 = fe_mul(fe_sq(v), v);
  const Fe v7 = fe_mul(fe_sq(v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow_p58(fe_mul(u, v7)));

  const Fe vx2 = fe_mul(v, fe_sq(x));
  if (fe_equal(vx2, fe_neg(u))) {
    x = fe_mul(x, fe_sqrt_m1());
  } else if (!fe_equal(vx2, u)) {
    return std::nullopt;
  }
  if (fe_is_odd(x) != x_odd) x = fe_neg(x);  // for x = 0 this leaves 0
  return EdwardsPoint{fe_to_bytes(x), fe_to_bytes(y)};
}

}  // namespace

std::expected<NodePublicKey, IdentityParseError> NodePublicKey::from_bytes(
    std::span<const std::uint8_t, 32> bytes) {
  std::array<std::uint8_t, 32> copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  std::optional<EdwardsPoint> point = decode_point(copy);
  if (!point) return std::unexpected(IdentityParseError::BadPublicKey{});
  return NodePublicKey(copy, *point);
}

std::string NodePublicKey::to_hex() const { return proto::to_hex(bytes_); }

}  // namespace zor::proto
