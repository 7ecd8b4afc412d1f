// Side A of SPAKE2 for tests: the joiner's half of the password exchange, which the node itself
// never plays.
//
//   Spake2Initiator a(password, id_a, id_b);
//   send(a.message());
//   auto key = a.finish(responder_msg);
#pragma once

#include <expected>

#include "pairing/spake2_ed25519.h"
#include "zor/net/pairing/spake.h"
#include "zor/proto/crypto.h"

namespace zor::testkit {

namespace pairing = ::zor::net::pairing;

class Spake2Initiator {
 public:
  // A fresh random secret scalar.
  Spake2Initiator(proto::ByteView password, proto::ByteView id_a, proto::ByteView id_b);
  // A given secret scalar (non-zero), for known-answer tests.
  Spake2Initiator(proto::ByteView password, proto::ByteView id_a, proto::ByteView id_b,
                  const pairing::spake2::Scalar& x);

  const pairing::SpakeMessage& message() const { return message_; }

  // K = x*(Y - w*N), then the shared key; the responder's message is checked like side B checks
  // ours (length, side byte 'B', point).
  std::expected<pairing::SharedKey, pairing::Spake2Failure> finish(
      proto::ByteView responder_msg) const;

 private:
  proto::Bytes password_;
  proto::Bytes id_a_;
  proto::Bytes id_b_;
  pairing::spake2::Scalar x_;
  pairing::spake2::Scalar w_;
  pairing::SpakeMessage message_;
};

}  // namespace zor::testkit
