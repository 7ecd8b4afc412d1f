/*
 * Tests the NTP correction of the ceremony clock from the bottom up: decoding a reply, querying
 * one server, choosing the server list, taking the offset from the first server that answers,
 * caching it and reading the corrected clock. Replies come from one-shot fake servers on loopback.
 * The environment and the NTP switch belong to the whole process, so tests change them through
 * scoped objects that put the old value back. The cache tests pass in their own time points and a
 * counting query, so they neither wait nor use the network.
 */
#include "zor/net/pairing/ntp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pairing/fake_sntp_server.h"
#include "pairing/ntp_internal.h"

namespace zor::net::pairing {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeSntpServer;
using testing::ntp_secs_now_plus;

// NTP sends its seconds in 32 bits, so the count wraps after 2^32 seconds; era 0 began in 1900 and
// ends in 2036.
constexpr std::uint64_t kEra = std::uint64_t{1} << 32;
// 2024-01-01T00:00:00Z.
constexpr std::uint64_t kUnix2024 = 1704067200;
// Short enough for a test waiting on a silent server; the shipped time-out stays SNTP_TIMEOUT.
constexpr auto kTestTimeout = 50ms;
// Loose enough for a loaded machine under sanitizers; only failures that never answer use the
// short one.
constexpr auto kAnswerTimeout = 5000ms;
// Long enough for the fake server's reply to arrive under a sanitizer before the query gives up.
constexpr auto kRefusedTimeout = 500ms;

// Builds at least 44 bytes so that the seconds fit at offsets 40 to 43, then cuts to the wanted
// length. With len 43 the last byte of the seconds is lost, which is the truncated case the tests
// need.
std::vector<std::uint8_t> reply_with_secs(std::uint32_t secs, std::size_t len) {
  std::vector<std::uint8_t> reply(std::max<std::size_t>(len, 44), 0);
  // Big-endian: 3913056000 = 0xe93c7f00 is stored as e9 3c 7f 00.
  for (int i = 0; i < 4; ++i) reply[40 + i] = static_cast<std::uint8_t>(secs >> (24 - 8 * i));
  reply.resize(len);
  return reply;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string because the pointer from getenv may become invalid once the variable is
    // changed.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable for the duration of the test.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again, since being unset is a different state
    // from holding an empty value.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive this object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedNtpSwitch {
 public:
  // The old state is read in the initializer, before the body changes the switch; in the other
  // order the destructor would restore the new value.
  explicit ScopedNtpSwitch(bool enabled) : old_(ntp_enabled()) { set_ntp_enabled(enabled); }
  ~ScopedNtpSwitch() { set_ntp_enabled(old_); }

 private:
  bool old_;
};

TEST(ParseSntpReplyTest, ReadsTransmitSecondsWithEraRule) {
  // Seconds with the top bit set belong to era 0, others to era 1. So 3913056000 - 2208988800 =
  // 1704067200, while 0 means 2^32 - 2208988800 = 2085978496, in 2036. Era 0 values before 1970
  // have no Unix time and give no result: 0x80000000 = 2147483648 is below 2208988800.
  const struct {
    const char* name;
    std::vector<std::uint8_t> reply;
    std::optional<std::uint64_t> unix_secs;
  } rows[] = {
      {"43 bytes", reply_with_secs(3913056000, 43), std::nullopt},
      {"44 bytes", reply_with_secs(3913056000, 44), kUnix2024},
      {"48 bytes", reply_with_secs(3913056000, 48), kUnix2024},
      {"the Unix epoch", reply_with_secs(2208988800, 48), 0},
      {"one second before the Unix epoch", reply_with_secs(2208988799, 48), std::nullopt},
      {"era 0 with the top bit set, before 1970", reply_with_secs(0x80000000, 48), std::nullopt},
      {"last second of era 0", reply_with_secs(0xffffffff, 48), kEra - 1 - NTP_TO_UNIX_SECS},
      {"first second of era 1", reply_with_secs(0, 48), kEra - NTP_TO_UNIX_SECS},
      {"late in era 1", reply_with_secs(0x7fffffff, 48), kEra + 0x7fffffff - NTP_TO_UNIX_SECS},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_sntp_reply(row.reply), row.unix_secs);
  }
}

TEST(SntpQueryTest, AcceptsOnlyAProperAnswerToItsOwnRequest) {
  // In the second row kEra + 1000 travels as just 1000, and the era rule restores the rest. Zero
  // transmit seconds are refused here although parse_sntp_reply accepts them as the first second
  // of era 1, so that check belongs to the query.
  const struct {
    const char* name;
    FakeReply how;
    std::uint64_t ntp_secs;
    std::optional<std::uint64_t> unix_secs;
  } rows[] = {
      {"proper reply", FakeReply::Good, 3913056000, kUnix2024},
      {"proper reply after 2036", FakeReply::Good, kEra + 1000, kEra + 1000 - NTP_TO_UNIX_SECS},
      {"wrong originate timestamp", FakeReply::WrongOriginate, 3913056000, std::nullopt},
      {"client mode", FakeReply::ClientMode, 3913056000, std::nullopt},
      {"stratum 0", FakeReply::StratumZero, 3913056000, std::nullopt},
      {"zero transmit seconds", FakeReply::ZeroTransmit, 3913056000, std::nullopt},
      {"43-byte reply", FakeReply::Short43, 3913056000, std::nullopt},
      {"stray datagram before the proper reply", FakeReply::StrayFirst, 3913056000, kUnix2024},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a new server, because one answers a single request.
    FakeSntpServer server(row.how, row.ntp_secs);
    // A refused datagram is dropped and the query waits on for a proper one: rows without one
    // end at the time-out, so theirs is short.
    const auto timeout = row.unix_secs ? kAnswerTimeout : kRefusedTimeout;
    EXPECT_EQ(sntp_query(server.address(), timeout), row.unix_secs);
  }
}

TEST(SntpQueryTest, ResolvesHostNamesToIpv4) {
  FakeSntpServer server(FakeReply::Good, 3913056000);
  EXPECT_EQ(sntp_query("localhost:" + std::to_string(server.port()), kAnswerTimeout), kUnix2024);
}

TEST(SntpQueryTest, SilentServerTimesOut) {
  FakeSntpServer server(FakeReply::Silent, 0);
  EXPECT_EQ(sntp_query(server.address(), kTestTimeout), std::nullopt);
}

// Texts that fail before any lookup: a name lookup would leave the machine.
TEST(SntpQueryTest, UnusableServerTexts) {
  // The port must be present and be a whole decimal number of at most 65535: 65536 is one too
  // large, and "12x" must not be read as 12.
  for (const char* text :
       {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:12x", "127.0.0.1:-1"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(sntp_query(text, kTestTimeout), std::nullopt);
  }
}

TEST(NtpServerListTest, FromEnvironmentValue) {
  const std::vector<std::string> defaults = ntp_server_list(nullptr);
  ASSERT_EQ(defaults.size(), 2u);
  for (const std::string& server : defaults) EXPECT_TRUE(server.ends_with(":123")) << server;
  // The byte 0xff cannot occur in UTF-8, and such a value counts as if the variable were not set.
  EXPECT_EQ(ntp_server_list("\xff"), defaults);
  EXPECT_TRUE(ntp_server_list("off").empty());
  // Only the exact text "off" disables the servers. Other case or added spaces make the value a
  // server entry, taken over unchanged and not trimmed.
  const struct {
    const char* value;
  } taken_as_server[] = {{"OFF"}, {" off"}, {"off "}, {""}, {"127.0.0.1:123"}};
  for (const auto& row : taken_as_server) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(ntp_server_list(row.value), std::vector<std::string>{row.value});
  }
}

TEST(QueryNtpOffsetTest, FirstAnsweringServerGivesTheOffset) {
  FakeSntpServer silent(FakeReply::Silent, 0);
  FakeSntpServer ahead(FakeReply::Good, ntp_secs_now_plus(1000));
  FakeSntpServer never_asked(FakeReply::Silent, 0);
  // The order matters: the silent server uses up its time-out first, then the one 1000 seconds
  // ahead answers, and the search must end before the last entry.
  const std::vector<std::string> servers = {"", silent.address(), ahead.address(),
                                            never_asked.address()};
  const auto offset = query_ntp_offset_over(servers, kTestTimeout);
  ASSERT_TRUE(offset.has_value());
  // A second boundary may pass between the server's reading and the client's.
  EXPECT_GE(*offset, 999);
  EXPECT_LE(*offset, 1000);
  const std::vector<std::uint8_t> marker = {'m'};
  // A request sent earlier would be waiting ahead of the marker and come back in its place.
  EXPECT_EQ(never_asked.first_datagram_after(marker), marker);
}

TEST(QueryNtpOffsetTest, NoOffsetWhenEveryServerFails) {
  FakeSntpServer silent(FakeReply::Silent, 0);
  // This server does answer, but the originate timestamp is wrong, so its reply is dropped and the
  // query runs into the time-out as with the silent one.
  FakeSntpServer forged(FakeReply::WrongOriginate, ntp_secs_now_plus(5));
  const std::vector<std::string> servers = {silent.address(), forged.address()};
  EXPECT_EQ(query_ntp_offset_over(servers, kTestTimeout), std::nullopt);
  EXPECT_EQ(query_ntp_offset_over({}, kTestTimeout), std::nullopt);
}

TEST(QueryNtpOffsetTest, ReadsServerFromEnvironment) {
  // Set explicitly so that the result does not depend on the state of the switch before this test.
  const ScopedNtpSwitch on(true);
  FakeSntpServer behind(FakeReply::Good, ntp_secs_now_plus(-7));
  // The string from address() lives only to the end of this statement, which is enough because
  // setenv copies the value.
  const ScopedEnv env("ZOR_NTP_SERVER", behind.address().c_str());
  const auto offset = query_ntp_offset();
  ASSERT_TRUE(offset.has_value());
  // The server's seconds are fixed when it is created. If the clock ticks once before the client
  // reads it, the difference grows from -7 to -8.
  EXPECT_GE(*offset, -8);
  EXPECT_LE(*offset, -7);
}

TEST(QueryNtpOffsetTest, OffInEnvironmentQueriesNothing) {
  const ScopedNtpSwitch on(true);
  const ScopedEnv env("ZOR_NTP_SERVER", "off");
  EXPECT_EQ(query_ntp_offset(), std::nullopt);
}

TEST(QueryNtpOffsetTest, SwitchOffSendsNothing) {
  // A silent server never reads, so a request sent by mistake would stay in its socket for the
  // marker check below to find.
  FakeSntpServer server(FakeReply::Silent, 0);
  const ScopedEnv env("ZOR_NTP_SERVER", server.address().c_str());
  const ScopedNtpSwitch off(false);
  EXPECT_EQ(query_ntp_offset(), std::nullopt);
  const std::vector<std::uint8_t> marker = {'m'};
  EXPECT_EQ(server.first_datagram_after(marker), marker);
}

TEST(AddOffsetSaturatingTest, ClampsAtBothEnds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();
  // 5 - 7 stops at 0, and kMax - 3 + 4 stops at kMax where plain unsigned addition would wrap to
  // 0. The kMin64 rows matter because its magnitude, 2^63, does not fit in a signed 64-bit
  // integer, so simply negating the offset would overflow.
  const struct {
    std::uint64_t secs;
    std::int64_t offset;
    std::uint64_t result;
  } rows[] = {{kUnix2024, -7, kUnix2024 - 7},
              {kUnix2024, 1000, kUnix2024 + 1000},
              {kUnix2024, 0, kUnix2024},
              {5, -7, 0},
              {7, -7, 0},
              {0, kMin64, 0},
              {kMax, kMin64, kMax - (std::uint64_t{1} << 63)},
              {kMax - 3, 4, kMax},
              {kMax, kMax64, kMax}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.secs << " + " << row.offset);
    EXPECT_EQ(add_offset_saturating(row.secs, row.offset), row.result);
  }
}

class NtpOffsetCacheTest : public ::testing::Test {
 protected:
  // A query that counts its calls and answers with `answer`.
  NtpOffsetCache::Query counting_query() {
    // Reads answer_ when called, not when created, so a test can change the answer between calls
    // and tell a fresh result from a cached one.
    return [this] {
      ++queries_;
      return answer_;
    };
  }

  // An invented moment: the tests add durations to it, so 900 seconds pass without waiting.
  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::time_point{} + 1h;
  NtpOffsetCache cache_;
  std::optional<std::int64_t> answer_;
  int queries_ = 0;
};

TEST_F(NtpOffsetCacheTest, QueriesAtMostOncePer900Seconds) {
  answer_ = 42;
  EXPECT_EQ(cache_.offset(t0_, counting_query()), 42);
  answer_ = 43;
  EXPECT_EQ(cache_.offset(t0_ + 899s, counting_query()), 42);
  // One millisecond short of the interval still uses the cache; exactly 900 s does not.
  EXPECT_EQ(cache_.offset(t0_ + 899999ms, counting_query()), 42);
  EXPECT_EQ(queries_, 1);
  EXPECT_EQ(cache_.offset(t0_ + 900s, counting_query()), 43);
  EXPECT_EQ(queries_, 2);
  // The next interval counts from the second query's start.
  EXPECT_EQ(cache_.offset(t0_ + 1799s, counting_query()), 43);
  EXPECT_EQ(queries_, 2);
}

TEST_F(NtpOffsetCacheTest, FailureIsCachedAsZero) {
  answer_ = std::nullopt;
  EXPECT_EQ(cache_.offset(t0_, counting_query()), 0);
  // An answer is available from here on, but the stored failure holds for the full interval, so
  // servers that do not respond are not tried again on each call.
  answer_ = 42;
  EXPECT_EQ(cache_.offset(t0_ + 1s, counting_query()), 0);
  EXPECT_EQ(cache_.offset(t0_ + 899s, counting_query()), 0);
  EXPECT_EQ(queries_, 1);
  EXPECT_EQ(cache_.offset(t0_ + 900s, counting_query()), 42);
}

TEST_F(NtpOffsetCacheTest, PrintsOffsetLineOnlyAfterANonZeroQuery) {
  answer_ = -7;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cache_.offset(t0_, counting_query()), -7);
  // Served from the cache while stderr is still captured, so the single line expected below also
  // shows that cached reads print nothing.
  EXPECT_EQ(cache_.offset(t0_ + 1s, counting_query()), -7);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "NTP_TOTP_OFFSET: ceremony clock corrected by -7s (system clock skewed; OS clock "
            "untouched)\n");

  // The time moves on by 900 s so that a new query really runs; its zero offset must print no
  // line.
  answer_ = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cache_.offset(t0_ + 900s, counting_query()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  answer_ = 3600;
  ::testing::internal::CaptureStderr();
  cache_.offset(t0_ + 1800s, counting_query());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "NTP_TOTP_OFFSET: ceremony clock corrected by 3600s (system clock skewed; OS clock "
            "untouched)\n");
}

TEST(CeremonyClockTest, SwitchOffReadsSystemClock) {
  const ScopedNtpSwitch off(false);
  // The process-wide cache may hold an offset from earlier use, so it is emptied first.
  process_ntp_offset_cache().reset();
  ::testing::internal::CaptureStderr();
  const std::uint64_t before = unix_now_secs();
  // Read between two system clock readings, because the second may change at any point; equality
  // with either one would fail now and then.
  const std::uint64_t now = ceremony_now();
  const std::uint64_t after = unix_now_secs();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_EQ(ceremony_clock_offset(), 0);
}

}  // namespace
}  // namespace zor::net::pairing
