// Standard Base64 (RFC 4648 section 4): the alphabet A-Z a-z 0-9 + /, "=" padding, no line breaks.
//
//   std::array<std::uint8_t, 3> b{'f', 'o', 'o'};
//   zor::daemon::b64_encode(b);  // "Zm9v"
//
// Table-driven for stream chunks of up to 64 KiB; not constant-time, since event data is not
// secret. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zor::daemon {

// 4 * ceil(n / 3) characters; an empty input gives the empty text.
std::string b64_encode(std::span<const std::uint8_t> bytes);

}  // namespace zor::daemon
