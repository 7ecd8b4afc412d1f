// Lowercase hexadecimal text of bytes, the form node identifiers take everywhere.
//
//   std::array<std::uint8_t, 3> b{0x00, 0xff, 0x0a};
//   zor::proto::to_hex(b);  // "00ff0a"
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zor::proto {

// Two characters per byte, high half first, never upper case. Identifiers are compared as plain
// text, so this is the only spelling that may ever be produced.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace zor::proto
