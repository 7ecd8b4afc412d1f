// The pairing slot: one ceremony at a time per host, and the limiter that guards the ceremonies.
// The permit is only tried ("pairing busy" otherwise); whoever holds it may use the limiter.
#pragma once

#include "zor/daemon/host/single_permit.h"
#include "zor/net/pairing/ratelimit.h"

namespace zor::daemon {

struct PairingSlot {
  SinglePermit permit;
  net::pairing::PairRateLimiter limiter;
};

}  // namespace zor::daemon
