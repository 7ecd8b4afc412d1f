/*
 * Checks to_hex on chosen byte strings and then on all 256 byte values, covering digit order,
 * letter case and empty input.
 */
#include "zor/proto/hex.h"

#include <gtest/gtest.h>

#include <vector>

namespace zor::proto {
namespace {

TEST(ToHex, LowercaseTwoCharactersPerByteHighHalfFirst) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string hex;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"zero, max, ten", {0x00, 0xff, 0x0a}, "00ff0a"},
      {"every letter", {0xab, 0xcd, 0xef, 0xba}, "abcdefba"},
      {"high half first", {0x12, 0x34, 0xf0, 0x0f}, "1234f00f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(c.bytes), c.hex);
  }
}

TEST(ToHex, EveryByteValueRoundTripsWithoutUpperCase) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string hex = to_hex(all);
  ASSERT_EQ(hex.size(), 512u);
  for (int i = 0; i < 256; ++i) {
    // Byte i fills characters 2i and 2i + 1, so 0x1f is read back from position 62.
    EXPECT_EQ(std::stoi(hex.substr(2 * i, 2), nullptr, 16), i);
  }
  // std::stoi also accepts upper-case digits, so the loop above cannot detect them; this check
  // does.
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace zor::proto
