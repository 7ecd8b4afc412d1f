/*
 * Checks the one-time code arithmetic: seconds become a 30-second step, two steps are compared for
 * closeness, and a seed with a counter gives a decimal code. The published HOTP and TOTP vectors
 * fix the results, and the remaining rows probe the 64-bit limits and the allowed digit counts.
 */
#include "zor/net/pairing/totp.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace zor::net::pairing {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// The 20-byte key of RFC 4226 Appendix D and RFC 6238 Appendix B (SHA-1).
std::array<std::uint8_t, TOTP_SEED_LEN> rfc_seed() {
  std::array<std::uint8_t, TOTP_SEED_LEN> seed;
  // Yields the ASCII digits 1 to 9 and then 0, twice over: i = 0 gives '1' and i = 9 gives '0'.
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<std::uint8_t>('0' + (i + 1) % 10);
  return seed;
}

TEST(TotpStepTest, ThirtySecondSteps) {
  const struct {
    std::uint64_t secs;
    std::uint64_t step;
  } rows[] = {{0, 0},           {29, 0}, {30, 1}, {59, 1}, {60, 2}, {1111111109, 37037036},
              {kMax, kMax / 30}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.secs);
    EXPECT_EQ(totp_step(row.secs), row.step);
  }
}

// Steps 0 and kMax differ by 1 in wrapping arithmetic, so computing a + 1 or a - b without care
// would wrongly accept them.
TEST(StepInWindowTest, AtMostOneStepApartEitherWay) {
  const struct {
    std::uint64_t a;
    std::uint64_t b;
    bool in;
  } rows[] = {{5, 6, true},  {6, 5, true},           {5, 5, true},     {5, 7, false},
              {7, 5, false}, {0, kMax, false},       {kMax, 0, false}, {kMax, kMax - 1, true},
              {0, 1, true},  {kMax - 2, kMax, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.a << " vs " << row.b);
    EXPECT_EQ(step_in_window(row.a, row.b), row.in);
  }
}

TEST(HotpTest, MatchesRfc4226AppendixD) {
  const std::uint32_t expected[] = {755224, 287082, 359152, 969429, 338314,
                                    254676, 287922, 162583, 399871, 520489};
  const auto seed = rfc_seed();
  for (std::uint64_t counter = 0; counter < 10; ++counter) {
    SCOPED_TRACE(counter);
    EXPECT_EQ(hotp(seed, counter, 6), expected[counter]);
  }
}

TEST(HotpTest, TotpOfRfc6238WithSha1) {
  // Codes are numbers, so leading zeros are lost: 7081804 stands for the eight digits 07081804.
  const struct {
    std::uint64_t unix_secs;
    std::uint32_t code;
  } rows[] = {{59, 94287082},         {1111111109, 7081804},  {1111111111, 14050471},
              {1234567890, 89005924}, {2000000000, 69279037}, {20000000000, 65353130}};
  const auto seed = rfc_seed();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.unix_secs);
    EXPECT_EQ(hotp(seed, totp_step(row.unix_secs), 8), row.code);
  }
}

TEST(HotpTest, DigitsBounds) {
  const auto seed = rfc_seed();
  // Counter 0 truncates to 1284755224 (RFC 4226 Appendix D).
  EXPECT_EQ(hotp(seed, 0, 0), 0u);
  // Nine digits keep the value modulo 10^9, which drops the leading 1. Ten would need 10^10, which
  // does not fit in 32 bits, and hotp ends the process instead.
  EXPECT_EQ(hotp(seed, 0, 9), 284755224u);
  EXPECT_DEATH(hotp(seed, 0, 10), "hotp digits above 9");
}

}  // namespace
}  // namespace zor::net::pairing
