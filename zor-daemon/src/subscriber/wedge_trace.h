// The stream trace: diagnostics for a subscriber that stops receiving stream data, switched on
// for the whole process by the environment variable ZOR_WEDGE_TRACE (any value, even empty).
#pragma once

#include <cstdint>

namespace zor::daemon::internal {

// Reads the environment once, on the first call from any thread, and keeps the answer for the
// life of the process.
bool wedge_trace_enabled();

// Adds one to the process-wide live-send counter and returns the new value (1 for the first
// send of the process).
std::uint64_t count_live_send();

// Test hooks: override the switch (the environment is then never read) and restart the count.
void set_wedge_trace_for_testing(bool on);
void reset_live_send_count_for_testing();

}  // namespace zor::daemon::internal
