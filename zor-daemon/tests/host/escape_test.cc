#include "zor/daemon/host/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace zor::daemon {
namespace {

TEST(EscapeForStatusLineTest, EscapesControlCharactersAndLeavesNamesAlone) {
  const struct {
    const char* name;
    // A std::string keeps its length, so the three-byte "a\0b" reaches the function whole; a const
    // char* would stop at "a".
    std::string text;
    std::string want;
  } cases[] = {
      {"plain name", "HOST-1", "HOST-1"},
      {"empty", "", ""},
      {"non-ASCII letters and emoji", "Caf\xC3\xA9 \xF0\x9F\x98\x80",
       "Caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"backslash and quotes kept", "a\\b 'c' \"d\"", "a\\b 'c' \"d\""},
      {"line feed cannot end the line", "x\nPAIRED: y", "x\\x0aPAIRED: y"},
      {"carriage return and tab", "\r\t", "\\x0d\\x09"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"terminal escape", "\x1B[2J", "\\x1b[2J"},
      {"unit separator, last below space", "\x1F", "\\x1f"},
      {"DEL", "\x7F", "\\x7f"},
      {"C1 controls", "\xC2\x80\xC2\x85\xC2\x9F", "\\u{0080}\\u{0085}\\u{009f}"},
      {"no-break space is not a control", "\xC2\xA0", "\xC2\xA0"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "\\u{2028}\\u{2029}"},
      {"narrow no-break space kept", "\xE2\x80\xAF", "\xE2\x80\xAF"},
      {"byte that is not UTF-8", std::string("a\xFF") + "b", "a\\xffb"},
      {"overlong line feed", "\xC0\x8A", "\\xc0\\x8a"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"cut sequence at the end", "ok\xE2\x80", "ok\\xe2\\x80"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since the expectation below lets later rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_for_status_line(c.text), c.want);
  }
}

}  // namespace
}  // namespace zor::daemon
