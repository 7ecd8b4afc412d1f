#include "zor/daemon/host/escape.h"

#include <cstddef>
#include <cstdint>

namespace zor::daemon {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;  // 0: the byte at the position starts no valid character
};

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// One strict UTF-8 character: no overlong forms, no surrogates, nothing above U+10FFFF.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t minimum = 0;
  // C0 and C1 could only begin overlong forms and 80 to BF only continue a character, so they fall
  // through to the invalid result.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    minimum = 0x10000;
  } else {
    return {};
  }
  // A character cut off by the end of the text is invalid; this check also keeps the loop below in
  // bounds.
  if (pos + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(byte)) return {};
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below 0x800, ED A0 80 to
  // the surrogate D800, and F4 90 80 80 to 0x110000.
  if (code_point < minimum || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return {};
  }
  return {code_point, length};
}

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

void append_code_point_escape(std::string& out, char32_t code_point) {
  out += "\\u{";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code_point >> shift) & 0x0F];
  out += '}';
}

}  // namespace

std::string escape_for_status_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded decoded = decode_at(text, pos);
    if (decoded.length == 0) {
      append_byte_escape(out, static_cast<unsigned char>(text[pos]));
      // Skipping only one byte lets decoding resume at the next valid character: E2 82 41 becomes
      // \xe2\x82A.
      ++pos;
      continue;
    }
    const char32_t c = decoded.code_point;
    if (c < 0x20 || c == 0x7F) {
      append_byte_escape(out, static_cast<unsigned char>(c));
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      append_code_point_escape(out, c);
    } else {
      out.append(text.substr(pos, decoded.length));
    }
    pos += decoded.length;
  }
  return out;
}

}  // namespace zor::daemon
