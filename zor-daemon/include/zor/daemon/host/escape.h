// Texts that a peer chose, made safe to print inside a status line.
//
//   std::string line = "PAIRED: " + zor::daemon::escape_for_status_line(intro.label) + "\n";
//
// A pure function; any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace zor::daemon {

// A peer's text could otherwise end a status line early and forge the next one, or move the
// terminal's cursor. Control characters below U+0020 and U+007F become \xNN; U+0080 to U+009F
// and the line and paragraph separators U+2028 and U+2029 become \u{NNNN}; each byte that is not
// part of a valid UTF-8 character becomes \xNN. Hex digits are lowercase. Every other character,
// the backslash included, is copied unchanged, so ordinary names print as they are.
std::string escape_for_status_line(std::string_view text);

}  // namespace zor::daemon
