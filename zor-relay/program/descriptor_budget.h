// Descriptors: every connection the relay takes holds one. At start the soft limit is raised to
// the hard one, and caps that would need more than that are lowered to what fits, once, with a
// line on standard error, so that accepting never fails for want of a descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "relay_server.h"

namespace zor::relay {

// Raises the soft RLIMIT_NOFILE to the hard one; the soft limit now in force (none when the
// system does not say).
std::optional<std::uint64_t> raise_descriptor_limit();

// Lowers the caps of `limits` so that the connections they allow fit under `descriptors` with
// room for the program's own; what to say when it lowered them.
std::optional<std::string> fit_to_descriptors(ServerLimits& limits, std::uint64_t descriptors);

}  // namespace zor::relay
