/*
 * Checks the base64 encoder in three ways: against fixed known answers, against a slow bitwise
 * encoder kept in this test, and at one large input size. The bitwise encoder shares no code with
 * the one under test, so a mistake in either shows up as a difference.
 */
#include "zor/daemon/subscriber/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zor::daemon {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Bit by bit, six at a time: slow but plainly RFC 4648, to check the table-driven encoder.
std::string reference_encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  const std::size_t bits = bytes.size() * 8;
  for (std::size_t pos = 0; pos < bits; pos += 6) {
    unsigned index = 0;
    for (std::size_t b = pos; b < pos + 6; ++b) {
      // Bits past the end count as 0. For the single byte 0x66 the groups are 011001 and 100000,
      // which are 25 and 32, giving Zg before the padding.
      const unsigned bit = b < bits ? (bytes[b / 8] >> (7 - b % 8)) & 1 : 0;
      index = index * 2 + bit;
    }
    out.push_back(kAlphabet[index]);
  }
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

TEST(Base64Test, Rfc4648Vectors) {
  const struct {
    std::string_view in, out;
  } kCases[] = {{"", ""},
                {"f", "Zg=="},
                {"fo", "Zm8="},
                {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="},
                {"fooba", "Zm9vYmE="},
                {"foobar", "Zm9vYmFy"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(b64_encode(bytes_of(c.in)), c.out);
  }
}

TEST(Base64Test, HighBitsUsePlusAndSlash) {
  // These bytes split into 62, 63, 62, 63, the last two places of the alphabet.
  EXPECT_EQ(b64_encode(std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}), "+/+/");
  EXPECT_EQ(b64_encode(std::vector<std::uint8_t>{0xff}), "/w==");
  EXPECT_EQ(b64_encode(std::vector<std::uint8_t>{0xff, 0xfe}), "//4=");
}

TEST(Base64Test, MatchesBitwiseEncodingForEveryTailLength) {
  std::uint32_t state = 12345;
  for (std::size_t n = 0; n <= 300; ++n) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) {
      state = state * 1103515245u + 12345u;
      // The low bits of such a generator repeat quickly, so higher ones are used.
      b = static_cast<std::uint8_t>(state >> 16);
    }
    EXPECT_EQ(b64_encode(bytes), reference_encode(bytes));
  }
}

TEST(Base64Test, LargestChunkLength) {
  const std::vector<std::uint8_t> chunk(65536, 0xa5);
  const std::string text = b64_encode(chunk);
  // 65536 is 21845 groups of three plus one byte, so 21846 groups of four characters.
  EXPECT_EQ(text.size(), 87384u);
  EXPECT_EQ(text, reference_encode(chunk));
}

}  // namespace
}  // namespace zor::daemon
