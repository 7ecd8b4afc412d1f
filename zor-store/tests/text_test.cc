/*
 * Table-driven checks of two text helpers that work on raw bytes: one decides whether a string is
 * well-formed UTF-8, the other strips Unicode white space from both ends. Each row runs under a
 * trace carrying its name, so a failure identifies the case.
 */
#include "zor/store/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zor::store {
namespace {

TEST(IsValidUtf8Test, AcceptsWellFormedAndRefusesEveryMalformedShape) {
  struct Case {
    const char* name;
    std::string_view bytes;
    bool valid;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length, so "a\0b" is three bytes; converted from a plain pointer
  // it would end at the NUL. Rows pair up around the limits: U+D7FF and U+E000 pass while the
  // surrogates between them fail, and F4 8F BF BF passes while F4 90 80 80, one code point higher,
  // fails.
  const Case cases[] = {
      {"empty", ""sv, true},
      {"ascii with NUL", "a\0b"sv, true},
      {"two bytes U+00E9", "\xC3\xA9"sv, true},
      {"three bytes U+2014", "\xE2\x80\x94"sv, true},
      {"last before surrogates U+D7FF", "\xED\x9F\xBF"sv, true},
      {"first after surrogates U+E000", "\xEE\x80\x80"sv, true},
      {"four bytes U+1F600", "\xF0\x9F\x98\x80"sv, true},
      {"highest scalar U+10FFFF", "\xF4\x8F\xBF\xBF"sv, true},
      {"overlong NUL", "\xC0\x80"sv, false},
      {"overlong two bytes", "\xC1\xBF"sv, false},
      {"overlong three bytes", "\xE0\x9F\xBF"sv, false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF"sv, false},
      {"high surrogate", "\xED\xA0\x80"sv, false},
      {"low surrogate", "\xED\xBF\xBF"sv, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80"sv, false},
      {"lead F5", "\xF5\x80\x80\x80"sv, false},
      {"byte FF", "a\xFF"sv, false},
      {"lone continuation", "\x80"sv, false},
      {"truncated at the end", "ok\xE2\x80"sv, false},
      {"truncated before ASCII", "\xE2\x80!"sv, false},
      {"five-byte form", "\xF8\x88\x80\x80\x80"sv, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(TrimUnicodeWsTest, RemovesTheWhiteSpaceSetAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view trimmed;
  };
  // Trimming has to compare whole characters: the last row ends in byte A0, which also ends the
  // no-break space C2 A0, yet must stay intact. Text placed after a \x escape must not begin with
  // a hex digit, or the escape would absorb it; x is not one.
  const Case cases[] = {
      {"nothing to trim", "HOST-1", "HOST-1"},
      {"blanks", "  HOST-1  ", "HOST-1"},
      {"ASCII controls 09 to 0D", "\t\n\v\f\rx\r\n", "x"},
      {"interior kept", " a b ", "a b"},
      {"NEL and no-break space", "\xC2\x85x\xC2\xA0", "x"},
      {"ogham space mark", "\xE1\x9A\x80x", "x"},
      {"en quad to hair space", "\xE2\x80\x80x\xE2\x80\x8A", "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"narrow no-break, medium math space", "\xE2\x80\xAFx\xE2\x81\x9F", "x"},
      {"ideographic space", "\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"only white space", " \t\xE3\x80\x80 ", ""},
      {"empty", "", ""},
      {"zero-width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"byte-order mark is not white space", "\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},
      {"mongolian vowel separator is not white space", "x\xE1\xA0\x8E", "x\xE1\xA0\x8E"},
      {"NUL is not white space", std::string_view("\0x", 2), std::string_view("\0x", 2)},
      {"character ending in a white-space byte", "x\xE3\x80\xA0", "x\xE3\x80\xA0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_ws(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace zor::store
