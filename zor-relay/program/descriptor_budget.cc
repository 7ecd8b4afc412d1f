#include "descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace zor::relay {

namespace {

// Standard streams, the listening socket, the event loop's own, and headroom for the
// accept that finds the caps full and closes at once.
constexpr std::uint64_t kReserved = 32;

}  // namespace

std::optional<std::uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return limit.rlim_cur;
}

std::optional<std::string> fit_to_descriptors(ServerLimits& limits, std::uint64_t descriptors) {
  const std::uint64_t room = descriptors > kReserved + 2 ? descriptors - kReserved : 2;
  // Compared one at a time: caps near the top of their type would wrap in a sum.
  if (limits.max_clients <= room && limits.max_pending <= room - limits.max_clients) {
    return std::nullopt;
  }
  // A tenth for handshakes in progress: they last a round trip or two each.
  limits.max_pending = std::clamp<std::uint64_t>(room / 10, 1, limits.max_pending);
  limits.max_clients = std::min<std::uint64_t>(limits.max_clients, room - limits.max_pending);
  // Several sources must be able to share the handshake slots.
  limits.max_pending_per_source =
      std::clamp<std::uint64_t>(limits.max_pending / 4, 1, limits.max_pending_per_source);
  return "descriptor limit " + std::to_string(descriptors) + ": serving at most " +
         std::to_string(limits.max_clients) + " clients and " + std::to_string(limits.max_pending) +
         " connections in their handshake";
}

}  // namespace zor::relay
