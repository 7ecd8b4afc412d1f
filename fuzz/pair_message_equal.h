// Pairing messages compared and written again, for the targets that round-trip them.
//
//   if (auto payload = reencode(*decoded)) {
//     auto again = decode_pair_message(*payload);
//     require(again && same_message(*again, *decoded));
//   }
#pragma once

#include <optional>

#include "zor/net/pairing/wire.h"
#include "zor/proto/crypto.h"

namespace zor::fuzz {

// Equal kind and equal fields; Seed roster entries as roster_equal.h compares them.
bool same_message(const net::pairing::PairMessage& a, const net::pairing::PairMessage& b);

// The payload that the library's encoder writes for the message: only the kinds the accepting
// side sends (Abort, Announce, Spake2, Done, Seed) have one; the joiner's kinds give nothing.
std::optional<proto::Bytes> reencode(const net::pairing::PairMessage& message);

}  // namespace zor::fuzz
