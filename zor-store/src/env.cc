/*
 * Reads environment variables as present, absent or not valid UTF-8, and renders raw values as
 * quoted, escaped text for error messages. An invalid value keeps its bytes so that error_form can
 * show them. debug_quoted walks such a value one sequence at a time, relying on sequence_len to
 * tell a decodable character from a stray byte.
 */
#include "zor/store/env.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zor/store/text.h"

namespace zor::store {
namespace {

void append_hex_escape(std::string& out, char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
  out += buffer;
}

// The length of the sequence at the start of `bytes` when it is a well-formed UTF-8 character
// or an encoded surrogate (ED A0..BF 80..BF); 0 otherwise.
std::size_t sequence_len(std::string_view bytes, char32_t& out) {
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  // Only a first guess from the lead byte: a stray 0x80 gets 2 and 0xFF gets 4, and the validity
  // check below rejects both.
  const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (len > bytes.size()) return 0;
  const std::string_view candidate = bytes.substr(0, len);
  const bool surrogate = len == 3 && lead == 0xED &&
                         (static_cast<std::uint8_t>(bytes[1]) & 0xE0) == 0xA0 &&
                         (static_cast<std::uint8_t>(bytes[2]) & 0xC0) == 0x80;
  if (!surrogate && !is_valid_utf8(candidate)) return 0;
  // Masks off the length bits of the lead byte, then appends six bits per following byte: E2 80 A8
  // starts as 2, becomes 0x80, then 0x2028.
  char32_t c = len == 1 ? lead : lead & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (bytes[i] & 0x3F);
  out = c;
  return len;
}

}  // namespace

std::optional<std::string_view> EnvVar::text() const {
  if (kind != Kind::kPresent) return std::nullopt;
  return value;
}

std::string EnvVar::error_form() const {
  if (kind == Kind::kNotUnicode) return "NotUnicode(" + debug_quoted(value) + ")";
  return "NotPresent";
}

const EnvLookup& process_env() {
  static const EnvLookup lookup = [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return EnvVar::not_present();
    // An empty value is valid UTF-8, so it comes back as present, not as absent.
    if (!is_valid_utf8(value)) return EnvVar::not_unicode(value);
    return EnvVar::present(value);
  };
  return lookup;
}

std::string debug_quoted(std::string_view raw) {
  std::string out = "\"";
  while (!raw.empty()) {
    char32_t c = 0;
    const std::size_t len = sequence_len(raw, c);
    if (len == 0) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<std::uint8_t>(raw[0]));
      out += buffer;
      // Drops just the one bad byte so that decoding resumes right after it: FF 41 prints as
      // \xffA.
      raw.remove_prefix(1);
      continue;
    }
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        // Control characters and line separators would disturb the message's line, and a surrogate
        // copied raw would make the output invalid UTF-8.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
            (c >= 0xD800 && c <= 0xDFFF)) {
          append_hex_escape(out, c);
        } else {
          out += raw.substr(0, len);
        }
    }
    raw.remove_prefix(len);
  }
  return out + "\"";
}

}  // namespace zor::store
