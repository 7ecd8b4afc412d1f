// The pairing responder's fixed values, its clock, and the hooks that let tests shorten the
// ceremony limit and hold the clock still. serve_pairing itself is declared in host/conn_road.h.
//
//   internal::set_ceremony_limit_for_testing(std::chrono::milliseconds(200));
//   internal::set_pairing_clock_for_testing(1'700'000'010);
//   ... pair ...
//   internal::set_ceremony_limit_for_testing(kCeremonyLimit);
//   internal::set_pairing_clock_for_testing(std::nullopt);
//
// The hooks are process-wide and may be set from any thread; responders already running read
// the limit once, when their ceremony starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zor::daemon {

// A second pairing connection while a ceremony runs is closed with this code and reason.
inline constexpr std::uint64_t kPairingBusyCode = 1;
inline constexpr std::string_view kPairingBusyReason = "pairing busy";

// How long a ceremony may run, and how long the responder then waits for the joiner to close.
inline constexpr std::chrono::seconds kCeremonyLimit{60};
inline constexpr std::chrono::seconds kJoinerCloseWait{10};

// The ceremony clock (ceremony_now), or the second a test fixed.
std::uint64_t pairing_now();

namespace internal {

// The limit the next ceremonies run under, which their time-out line names.
void set_ceremony_limit_for_testing(std::chrono::milliseconds limit);
std::chrono::milliseconds ceremony_limit();

// The time a joiner has for its Hello in the next ceremonies.
void set_hello_limit_for_testing(std::chrono::milliseconds limit);
std::chrono::milliseconds hello_limit();

// A fixed second for pairing_now, or nullopt for the ceremony clock again.
void set_pairing_clock_for_testing(std::optional<std::uint64_t> second);

}  // namespace internal
}  // namespace zor::daemon
