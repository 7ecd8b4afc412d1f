// The meet endpoint's key: derived from the subnet name and the 30-second step alone, so every
// member holding the subnet binds the same identifier in the same step, and a joiner that knows
// only the name can compute where to ask for a member's address.
//
//   RendezvousSecret secret = rendezvous_secret("home", totp_step(ceremony_now()));
//   proto::NodeKey meet_key = rendezvous_endpoint_key(secret);
//   std::string id = meet_key.public_key().to_hex();  // the meet endpoint's identifier
//
// Layouts:
//   rendezvous_secret:       SHA-256(kRendezvousSecretLabel | u32 BE name length | name
//                                    | step BE8)
//   rendezvous_endpoint_key: SHA-256(kMeetKeyLabel | secret), the meet key's 32 secret bytes
// Anyone who knows the subnet name can compute both, so neither is a secret of the subnet; a
// joiner must use the same labels to find a meet point. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "zor/proto/identity.h"

namespace zor::net::pairing {

inline constexpr std::string_view kRendezvousSecretLabel = "zor-core/pairing/rendezvous/v1";
static_assert(kRendezvousSecretLabel.size() == 30);
inline constexpr std::string_view kMeetKeyLabel = "zor-core/pairing/meet-endpoint/v1";
static_assert(kMeetKeyLabel.size() == 33);

using RendezvousSecret = std::array<std::uint8_t, 32>;

RendezvousSecret rendezvous_secret(std::string_view subnet, std::uint64_t step);

proto::NodeKey rendezvous_endpoint_key(const RendezvousSecret& secret);

}  // namespace zor::net::pairing
