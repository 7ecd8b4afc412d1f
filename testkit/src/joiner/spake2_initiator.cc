#include "zor/testkit/spake2_initiator.h"

#include <algorithm>

namespace zor::testkit {

namespace spake2 = pairing::spake2;

Spake2Initiator::Spake2Initiator(proto::ByteView password, proto::ByteView id_a,
                                 proto::ByteView id_b)
    : Spake2Initiator(password, id_a, id_b, spake2::random_scalar()) {}

Spake2Initiator::Spake2Initiator(proto::ByteView password, proto::ByteView id_a,
                                 proto::ByteView id_b, const spake2::Scalar& x)
    : password_(password.begin(), password.end()),
      id_a_(id_a.begin(), id_a.end()),
      id_b_(id_b.begin(), id_b.end()),
      x_(x),
      w_(spake2::password_scalar(password)),
      message_(spake2::blinded_message(spake2::kSideA, x_, w_, spake2::kM)) {}

std::expected<pairing::SharedKey, pairing::Spake2Failure> Spake2Initiator::finish(
    proto::ByteView responder_msg) const {
  auto y = spake2::peer_element(responder_msg, spake2::kSideB);
  if (!y) return std::unexpected(y.error());
  auto k = spake2::shared_element(x_, *y, w_, spake2::kN);
  if (!k) return std::unexpected(k.error());
  spake2::Element own;
  std::copy(message_.begin() + 1, message_.end(), own.begin());
  return spake2::derive_key(password_, id_a_, id_b_, own, *y, *k);
}

}  // namespace zor::testkit
