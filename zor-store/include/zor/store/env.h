// Environment variables as the data-directory rules see them: absent, present but not valid
// Unicode, or present as text. The rules take the lookup as a parameter so that they can be
// exercised with a made-up environment on any system.
//
//   const zor::store::EnvVar home = zor::store::process_env()("HOME");
//   if (auto text = home.text()) use(*text);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zor::store {

struct EnvVar {
  enum class Kind { kNotPresent, kNotUnicode, kPresent };

  // kPresent: the value as UTF-8. kNotUnicode: the raw bytes; a Windows lookup gives its UTF-16
  // units in the generalised UTF-8 form, where an unpaired surrogate is a three-byte sequence.
  Kind kind = Kind::kNotPresent;
  std::string value;

  static EnvVar not_present() { return {}; }
  static EnvVar not_unicode(std::string raw) { return {Kind::kNotUnicode, std::move(raw)}; }
  static EnvVar present(std::string text) { return {Kind::kPresent, std::move(text)}; }

  // The value when present and valid Unicode; nothing otherwise.
  std::optional<std::string_view> text() const;

  // Why the variable could not be used, in the diagnostic form of the fatal messages:
  // "NotPresent", or "NotUnicode(" + the raw value as a quoted, escaped string + ")".
  std::string error_form() const;
};

// Looks up one variable by name. Must be safe to call from any thread.
using EnvLookup = std::function<EnvVar(std::string_view name)>;

// The process environment, read afresh on every call; a value that is not valid UTF-8 is
// reported as kNotUnicode. Nothing in the program may call setenv while other threads run.
const EnvLookup& process_env();

// `raw` as a double-quoted string: quotes and backslashes escaped, \t \r \n \0, other control
// characters, U+2028 and U+2029 as \u{hex}, unpaired surrogates as \u{hex}, and bytes that are
// not UTF-8 as \xNN.
std::string debug_quoted(std::string_view raw);

}  // namespace zor::store
