// The check of the joiner's identity, apart so that a key no handshake would let through can be
// tested.
#pragma once

#include <expected>

#include "zor/net/pairing/pair_error.h"
#include "zor/proto/identity.h"
#include "zor/quic/key.h"

namespace zor::net::pairing {

// The joiner's key from the connection's remote identifier; "invalid remote id: {}" when the
// bytes are no key.
std::expected<proto::NodePublicKey, PairError> dialer_key_of(const quic::PublicKeyBytes& remote_id);

}  // namespace zor::net::pairing
