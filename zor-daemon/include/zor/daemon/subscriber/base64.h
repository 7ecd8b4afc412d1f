// Standard Base64 (RFC 4648 section 4): the alphabet A-Z a-z 0-9 + /, "=" padding, no line breaks.
//
//   std::array<std::uint8_t, 3> b{'f', 'o', 'o'};
//   zor::daemon::b64_encode(b);  // "Zm9v"
//
// Table-driven for stream chunks of up to 64 KiB; not constant-time, since event data is not
// secret. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zor::daemon {

// 4 * ceil(n / 3) characters; an empty input gives the empty text.
std::string b64_encode(std::span<const std::uint8_t> bytes);

// The length of the text of `n` bytes: 4 * ceil(n / 3).
constexpr std::size_t b64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the text of `bytes` to `out`, which has room for b64_encoded_size(bytes.size())
// characters; for building a larger text in place without an intermediate string.
void b64_encode_into(std::span<const std::uint8_t> bytes, char* out);

}  // namespace zor::daemon
