/*
 * Checks the pairing rate limiter at three levels: the backoff table, the entry that stores
 * failures and the lock end, and the limiter that keeps an entry per subnet name. Time is passed
 * in as plain seconds, so the tests step the clock by hand and no test waits. A successful check
 * starts a ceremony, which record_failure or record_success then ends, so the tests call check
 * before each record whose effect they measure. A refused check reports either Busy or the seconds
 * left on the lock.
 */
#include "zor/net/pairing/ratelimit.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace zor::net::pairing {
namespace {

constexpr std::uint64_t kT = 1'000'000;
constexpr auto kMaxFailures = std::numeric_limits<std::uint32_t>::max();
constexpr auto kMaxSecond = std::numeric_limits<std::uint64_t>::max();

RateLimitError limited(std::uint64_t seconds) { return RateLimitError::Limited{seconds}; }

// From 1 to 12 failures the wait is 2^(failures - 1) seconds, so 12 gives 2048. Failure 13 would
// give 4096 and is capped at 3600. The rows around 64 and at the 32-bit maximum guard against
// computing the power by an unchecked shift, which is undefined once the shift reaches the width
// of the type.
TEST(PairBackoffTest, DoublesFromOneSecondUpToAnHour) {
  const struct {
    std::uint32_t failures;
    std::uint64_t secs;
  } rows[] = {{0, 0},
              {1, 1},
              {2, 2},
              {3, 4},
              {4, 8},
              {5, 16},
              {6, 32},
              {7, 64},
              {8, 128},
              {9, 256},
              {10, 512},
              {11, 1024},
              {12, 2048},
              {13, 3600},
              {14, 3600},
              {63, 3600},
              {64, 3600},
              {65, 3600},
              {kMaxFailures, 3600}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failures);
    EXPECT_EQ(pair_backoff_secs(row.failures), row.secs);
  }
}

TEST(PairRateEntryTest, FailSaturatesCountAndLock) {
  // Starting one below the maximum lets the first fail reach it; the second must stay there, as a
  // wrap to 0 would wipe out the backoff.
  PairRateEntry entry{std::nullopt, 0, kMaxFailures - 1};
  entry.fail(kT);
  EXPECT_EQ(entry.failures, kMaxFailures);
  EXPECT_EQ(entry.locked_until, kT + 3600);
  entry.fail(kT);
  EXPECT_EQ(entry.failures, kMaxFailures);

  PairRateEntry late;
  late.failures = 12;
  // This is failure 13, so 3600 seconds are added to a time 100 below the maximum. Plain addition
  // would wrap to 3499, a lock long past, so the end is clamped instead.
  late.fail(kMaxSecond - 100);
  EXPECT_EQ(late.locked_until, kMaxSecond);
  late.fail(kMaxSecond);
  EXPECT_EQ(late.locked_until, kMaxSecond);
}

TEST(PairRateLimiterTest, RunningCeremonyIsBusyThenCountsAsFailed) {
  PairRateLimiter limiter;
  ASSERT_TRUE(limiter.check("home", kT).has_value());
  // A ceremony still holds its subnet at 59 seconds of age and is given up at 60.
  EXPECT_EQ(limiter.check("home", kT + 59).error().kind(), RateLimitError::Kind::Busy);
  // A Busy refusal leaves the running ceremony as it was.
  EXPECT_EQ(*limiter.entry("home"), (PairRateEntry{kT, 0, 0}));

  // This check itself books the abandoned ceremony as failure 1. The one-second lock runs from the
  // time of the check, not from the ceremony's start, and so ends at kT + 61.
  EXPECT_EQ(limiter.check("home", kT + 60).error(), limited(1));
  EXPECT_EQ(*limiter.entry("home"), (PairRateEntry{std::nullopt, kT + 61, 1}));
  EXPECT_TRUE(limiter.check("home", kT + 61).has_value());
}

TEST(PairRateLimiterTest, ClockGoingBackKeepsCeremonyBusy) {
  PairRateLimiter limiter;
  ASSERT_TRUE(limiter.check("home", kT).has_value());
  // With unsigned seconds, now minus start would wrap to a huge age here and expire a ceremony
  // that has only just begun.
  EXPECT_EQ(limiter.check("home", kT - 500).error().kind(), RateLimitError::Kind::Busy);
  EXPECT_EQ(limiter.entry("home")->failures, 0u);
}

TEST(PairRateLimiterTest, FailureLocksUntilBackoffEnds) {
  PairRateLimiter limiter;
  ASSERT_TRUE(limiter.check("home", kT).has_value());
  limiter.record_failure("home", kT);
  EXPECT_EQ(limiter.check("home", kT).error(), limited(1));
  // The lock end is exclusive: a lock until kT + 1 admits a check at kT + 1.
  ASSERT_TRUE(limiter.check("home", kT + 1).has_value());
  limiter.record_failure("home", kT + 1);
  EXPECT_EQ(limiter.check("home", kT + 1).error(), limited(2));
  EXPECT_EQ(limiter.check("home", kT + 2).error(), limited(1));
  EXPECT_TRUE(limiter.check("home", kT + 3).has_value());
}

TEST(PairRateLimiterTest, ConsecutiveFailuresFollowTheTableAndCap) {
  PairRateLimiter limiter;
  std::uint64_t now = kT;
  for (std::uint32_t failures = 1; failures <= 20; ++failures) {
    SCOPED_TRACE(failures);
    ASSERT_TRUE(limiter.check("home", now).has_value());
    limiter.record_failure("home", now);
    // The 64-bit one keeps the shift in the type of the result; from failure 13 on the cap
    // replaces it.
    const std::uint64_t expected = failures <= 12 ? std::uint64_t{1} << (failures - 1) : 3600;
    EXPECT_EQ(limiter.check("home", now).error(), limited(expected));
    EXPECT_EQ(limiter.check("home", now + expected - 1).error(), limited(1));
    // Moving to the exact end of the lock lets the next round's check pass without adding any idle
    // time.
    now += expected;
  }
  EXPECT_EQ(limiter.entry("home")->failures, 20u);
}

TEST(PairRateLimiterTest, SuccessResetsTheCount) {
  PairRateLimiter limiter;
  std::uint64_t now = kT;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(limiter.check("home", now).has_value());
    limiter.record_failure("home", now);
    now = limiter.entry("home")->locked_until;
  }
  ASSERT_TRUE(limiter.check("home", now).has_value());
  limiter.record_success("home");
  // Success leaves a default entry in place instead of removing it, so the pointer is still valid
  // to compare.
  EXPECT_EQ(*limiter.entry("home"), PairRateEntry{});

  // After five failures a sixth would lock for 32 seconds; a wait of 1 shows that counting began
  // again.
  ASSERT_TRUE(limiter.check("home", now).has_value());
  limiter.record_failure("home", now);
  EXPECT_EQ(limiter.check("home", now).error(), limited(1));
}

TEST(PairRateLimiterTest, RecordsForUncheckedNamesCreateNothing) {
  PairRateLimiter limiter;
  limiter.record_success("home");
  limiter.record_failure("home", kT);
  EXPECT_EQ(limiter.entry("home"), nullptr);
  EXPECT_TRUE(limiter.check("home", kT).has_value());
}

TEST(PairRateLimiterTest, SubnetsAreKeptApartByExactName) {
  PairRateLimiter limiter;
  ASSERT_TRUE(limiter.check("home", kT).has_value());
  limiter.record_failure("home", kT);
  // Names are compared byte for byte, so a change of case or a trailing space gets its own entry
  // and is not held by the lock on "home".
  EXPECT_TRUE(limiter.check("Home", kT).has_value());
  EXPECT_TRUE(limiter.check("home ", kT).has_value());
  EXPECT_EQ(limiter.check("home", kT).error(), limited(1));
  EXPECT_EQ(limiter.check("Home", kT).error().kind(), RateLimitError::Kind::Busy);
}

TEST(RateLimitErrorTest, DisplayTexts) {
  EXPECT_EQ(RateLimitError(RateLimitError::Busy{}).to_string(),
            "a pairing ceremony is already active for this subnet");
  EXPECT_EQ(limited(5).to_string(), "pairing rate-limited \xe2\x80\x94 retry in 5s");
  EXPECT_EQ(limited(kMaxSecond).to_string(),
            "pairing rate-limited \xe2\x80\x94 retry in 18446744073709551615s");
}

}  // namespace
}  // namespace zor::net::pairing
