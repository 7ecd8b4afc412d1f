#include "zor/store/text.h"

#include <cstddef>
#include <cstdint>

namespace zor::store {
namespace {

// Decodes one scalar value starting at `pos`; returns its length in bytes, or 0 when the bytes
// there are not a well-formed UTF-8 sequence.
std::size_t decode_one(std::string_view text, std::size_t pos, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  std::size_t len = 0;
  char32_t value = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
    value = lead & 0x1F;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    value = lead & 0x0F;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    value = lead & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - pos < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the white-space character that ends `text`, or 0 when the last character is
// something else. A scalar value is at most four bytes long, so only those are examined.
std::size_t trailing_white_space_len(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0 && text.size() - start < 3 &&
         (static_cast<std::uint8_t>(text[start - 1]) & 0xC0) == 0x80) {
    --start;
  }
  if (start == 0) return 0;
  --start;
  char32_t c = 0;
  const std::size_t len = decode_one(text, start, c);
  if (len != text.size() - start || !is_white_space(c)) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    const std::size_t len = decode_one(text, pos, c);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string_view trim_unicode_ws(std::string_view text) {
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t len = decode_one(text, 0, c);
    if (len == 0 || !is_white_space(c)) break;
    text.remove_prefix(len);
  }
  while (const std::size_t len = trailing_white_space_len(text)) text.remove_suffix(len);
  return text;
}

}  // namespace zor::store
