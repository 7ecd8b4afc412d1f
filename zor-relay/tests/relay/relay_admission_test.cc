// Who the real zor-relay program lets in while others try to keep them out: connections that
// never start their handshake or never answer, from one address or many, keys logged in by the
// thousand, and a process short of descriptors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "support/network_namespace.h"
#include "support/relay_program_fixture.h"

namespace zor::relay {
namespace {

using testing::connect_tcp;
using testing::RelayProgramTest;
using testing::TestRelayClient;
using testing::text_bytes;
using testing::within;

// A bound for what takes milliseconds when it works.
constexpr std::chrono::seconds kBound{4};

// Silent TCP connections from `source`, `count` of them, made one after the other.
asio::awaitable<std::vector<asio::ip::tcp::socket>> silent_connections(std::uint16_t port,
                                                                       const char* source,
                                                                       int count) {
  std::vector<asio::ip::tcp::socket> out;
  for (int i = 0; i < count; ++i) {
    auto socket = co_await connect_tcp(port, source);
    if (socket) out.push_back(std::move(*socket));
  }
  co_return out;
}

// Until the relay closes `socket` (true), or `limit` passes (false).
asio::awaitable<bool> closed_within(asio::ip::tcp::socket& socket,
                                    std::chrono::milliseconds limit) {
  auto read_end = [&]() -> asio::awaitable<bool> {
    std::array<std::uint8_t, 64> buf;
    std::error_code ec;
    co_await socket.async_read_some(asio::buffer(buf),
                                    asio::redirect_error(asio::use_awaitable, ec));
    co_return true;
  };
  auto ended = co_await within(read_end(), limit);
  co_return ended.has_value();
}

// The process's processor time so far (user and system), from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST_F(RelayProgramTest, OneAddressCannotHoldTheHandshakeSlots) {
  start_relay({"--max-clients", "20"});
  runner_.run([&]() -> asio::awaitable<void> {
    // Three times the client cap, from one address, none of them ever saying a word.
    auto silent = co_await silent_connections(relay_->port(), "127.0.0.2", 60);
    CO_ASSERT(silent.size() == 60);
    // That address is refused, and its client can say why.
    auto refused = co_await within(
        TestRelayClient::connect_tls(relay_->port(), pki_.ca_file, "127.0.0.1", "127.0.0.2"),
        kBound);
    CO_ASSERT(refused.has_value());
    CO_ASSERT(!refused->has_value());
    EXPECT_EQ(refused->error().code, LinkErrorCode::kRefused);
    EXPECT_EQ(refused->error().message(),
              "relay refused the link: closed before the TLS handshake");
    // Everyone else is served.
    EXPECT_TRUE(co_await forwarding_within(1, 2, kBound));
  });
}

TEST_F(RelayProgramTest, ConnectionsThatNeverSayHelloAreClosedSoon) {
  start_relay({"--hello-timeout-ms", "200"});
  runner_.run([&]() -> asio::awaitable<void> {
    auto silent = co_await silent_connections(relay_->port(), "127.0.0.3", 1);
    CO_ASSERT(silent.size() == 1);
    // Long before the handshake's own bound (10 s).
    EXPECT_TRUE(co_await closed_within(silent.front(), kBound));
    co_await expect_forwarding(1, 2);
  });
}

TEST_F(RelayProgramTest, ADescriptorLimitLowersTheCapsAndAcceptingNeverSpins) {
  start_relay({}, 128);
  EXPECT_EQ(relay_->start_errors(),
            "zor-relay: descriptor limit 128: serving at most 87 clients and 9 connections in "
            "their handshake\n");
  const double cpu_before = cpu_seconds(relay_->pid());
  const auto wall_before = std::chrono::steady_clock::now();
  runner_.run([&]() -> asio::awaitable<void> {
    // Far more connections than the relay has descriptors.
    auto silent = co_await silent_connections(relay_->port(), "127.0.0.2", 300);
    CO_ASSERT(silent.size() == 300);
    EXPECT_TRUE(co_await forwarding_within(1, 2, kBound));
    // A relay that retried a failed accept at once would burn this time on the processor.
    asio::steady_timer quiet(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    co_await quiet.async_wait(asio::use_awaitable);
  });
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  EXPECT_LT(cpu_seconds(relay_->pid()) - cpu_before, wall / 2);
}

// One table for those who fill a table: each row fills the handshake slots or the client slots
// from many addresses or one, and then an honest pair must still be welcomed, reach each other and
// have its pings answered.
struct FillerRow {
  const char* name;
  std::vector<std::string> options;
  // Silent TCP connections (handshake slots), or clients that log in with a key each.
  enum class Fill { kSilent, kLoggedIn } fill;
  std::vector<std::string> sources;
  int per_source;
  std::string honest_a;
  std::string honest_b;
};

// The addresses from `first`'s last number on: "127.0.0." and 2 give 127.0.0.2, 127.0.0.3, ...;
// "2001:db8:1:" and 0 give 2001:db8:1:0::1, 2001:db8:1:1::1, ... (one per /64).
std::vector<std::string> addresses(const std::string& prefix, int first, int count) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; ++i) {
    if (prefix.find(':') == std::string::npos) {
      out.push_back(prefix + std::to_string(i));
    } else {
      std::ostringstream text;
      text << prefix << std::hex << i << "::1";
      out.push_back(text.str());
    }
  }
  return out;
}

class TableFillerTest : public RelayProgramTest {
 protected:
  // The row against the relay started as `options` says, on `runner`.
  void run_row(const FillerRow& row, testkit::IoRunner& runner) {
    start_relay(row.options);
    if (HasFatalFailure()) return;
    runner.run(
        [&]() -> asio::awaitable<void> {
          std::vector<asio::ip::tcp::socket> silent;
          std::vector<std::unique_ptr<TestRelayClient>> logged_in;
          int fill = 100;
          auto add_one = [&](const std::string& source) -> asio::awaitable<void> {
            if (row.fill == FillerRow::Fill::kSilent) {
              auto socket = co_await connect_tcp(port(), source);
              CO_ASSERT(socket.has_value());
              silent.push_back(std::move(*socket));
            } else {
              // Those past the caps are refused.
              auto client = co_await this->client(static_cast<std::uint8_t>(fill++), {}, source);
              if (client) logged_in.push_back(std::move(*client));
            }
          };
          for (const auto& source : row.sources) {
            for (int i = 0; i < row.per_source; ++i) co_await add_one(source);
          }
          std::vector<std::unique_ptr<TestRelayClient>> honest;
          for (const auto& source : {row.honest_a, row.honest_b}) {
            // The one before freed a handshake slot when it logged in: taken again.
            if (!honest.empty() && row.fill == FillerRow::Fill::kSilent) {
              co_await add_one(row.sources.front());
            }
            auto client = co_await within(
                this->client(static_cast<std::uint8_t>(1 + honest.size()), {}, source), kBound);
            CO_ASSERT(client.has_value());
            CO_ASSERT_OK(*client);
            honest.push_back(std::move(**client));
          }
          auto& a = *honest[0];
          auto& b = *honest[1];
          for (int i = 0; i < 5; ++i) {
            const auto datagram = text_bytes("honest " + std::to_string(i));
            auto sent = co_await a.send(FrameType::kSend, b.key(), datagram);
            CO_ASSERT_OK(sent);
            auto got = co_await within(b.next(), kBound);
            CO_ASSERT(got.has_value() && got->has_value());
            EXPECT_EQ((*got)->type, FrameType::kReceive);
            EXPECT_EQ((*got)->body, datagram);
            auto pinged = co_await a.send(FrameType::kPing, {}, text_bytes("pingpong"));
            CO_ASSERT_OK(pinged);
            auto pong = co_await within(a.next(), kBound);
            CO_ASSERT(pong.has_value() && pong->has_value());
            EXPECT_EQ((*pong)->type, FrameType::kPong);
          }
        },
        std::chrono::seconds(60));
    relay_.reset();
  }
};

TEST_F(TableFillerTest, WhoeverFillsATableAnHonestPairIsWelcomed) {
  const FillerRow rows[] = {
      {"silent connections from 16 addresses hold the handshake slots",
       {"--max-pending", "64"},
       FillerRow::Fill::kSilent,
       addresses("127.0.0.", 2, 16),
       4,
       "127.0.0.1",
       "127.0.0.1"},
      {"silent connections from 32 /64s of one /59 hold the handshake slots",
       {"--max-pending", "64"},
       FillerRow::Fill::kSilent,
       addresses("2001:db8:1:", 0, 32),
       2,
       "2001:db8:1:ff::1",
       "2001:db8:2::1"},
      {"one address logs in more keys than the client cap",
       {"--max-clients", "20"},
       FillerRow::Fill::kLoggedIn,
       {"127.0.0.2"},
       30,
       "127.0.0.1",
       "127.0.0.1"},
      {"24 /64s of one /48 log in a key each past the client cap",
       {"--max-clients", "20"},
       FillerRow::Fill::kLoggedIn,
       addresses("2001:db8:1:", 0, 24),
       1,
       "2001:db8:2::1",
       "2001:db8:1:ff::1"},
  };
  std::vector<std::string> skipped;
  for (const auto& row : rows) {
    // A trace cannot follow the row's coroutines to the runner's threads: failures are counted.
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int failures_before = result->total_part_count();
    if (row.honest_a.find(':') == std::string::npos) {
      listen_ = "127.0.0.1:0";
      run_row(row, runner_);
    } else {
      // IPv6 networks of the test's own, in a namespace; the relay and clients are made there.
      listen_ = "[::1]:0";
      auto made = testing::run_in_network_namespace([&] {
        testkit::IoRunner runner;
        run_row(row, runner);
      });
      if (!made) skipped.push_back(std::string(row.name) + ": " + made.error());
    }
    if (result->total_part_count() != failures_before) ADD_FAILURE() << "in row: " << row.name;
  }
  if (!skipped.empty()) GTEST_SKIP() << "IPv6 rows skipped: " << skipped.front();
}

// The per-source cap, lowered in a server of the test's own process.
TEST_F(RelayProgramTest, OneSourceHoldsAtMostItsShareOfTheClients) {
  ServerLimits limits;
  limits.max_clients_per_source = 5;
  start_relay_in_process(limits);
  runner_.run([&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<TestRelayClient>> kept;
    int refused = 0;
    for (int i = 0; i < 8; ++i) {
      auto client = co_await this->client(static_cast<std::uint8_t>(100 + i), {}, "127.0.0.2");
      if (client) {
        kept.push_back(std::move(*client));
      } else {
        EXPECT_EQ(client.error().code, LinkErrorCode::kRefused);
        ++refused;
      }
    }
    EXPECT_EQ(kept.size(), 5u);
    EXPECT_EQ(refused, 3);
    // Another address is served; and a client of the full one that reconnects takes the place
    // of its old link.
    co_await expect_forwarding(1, 2);
    auto again = co_await this->client(100, {}, "127.0.0.2");
    CO_ASSERT_OK(again);
    auto end = co_await within(kept.front()->next(), kBound);
    CO_ASSERT(end.has_value());
    EXPECT_FALSE(end->has_value());
  });
}

TEST_F(RelayProgramTest, AConnectionThatNeverAnswersIsClosedSoon) {
  start_relay();
  runner_.run([&]() -> asio::awaitable<void> {
    // Through TLS, then silent: the challenge comes, then the end of the link, long before the
    // handshake's own bound (10 s).
    const auto start = std::chrono::steady_clock::now();
    auto silent = co_await TestRelayClient::connect_tls(relay_->port(), pki_.ca_file, "127.0.0.1");
    CO_ASSERT(silent.has_value());
    auto challenge = co_await (*silent)->next();
    CO_ASSERT(challenge.has_value());
    EXPECT_EQ(challenge->type, FrameType::kChallenge);
    auto end = co_await within((*silent)->next(), std::chrono::seconds(6));
    CO_ASSERT(end.has_value());
    EXPECT_FALSE(end->has_value());
    // Not before the answer's time (2 s) either.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    co_await expect_forwarding(1, 2);
  });
}

TEST_F(RelayProgramTest, AClientThatReconnectsTakesThePlaceOfItsOldLink) {
  start_relay({"--max-clients", "2"});
  runner_.run([&]() -> asio::awaitable<void> {
    auto old_link = co_await client(5);
    auto other = co_await client(6);
    CO_ASSERT(old_link.has_value() && other.has_value());
    // The table is full, all of it this address's: a newcomer of its own is refused, but the
    // client with the first key, reconnecting before its old link is noticed dead, is welcome,
    // and its old link closed.
    auto newcomer = co_await client(7);
    EXPECT_FALSE(newcomer.has_value());
    auto again = co_await client(5);
    CO_ASSERT_OK(again);
    auto end = co_await within((*old_link)->next(), kBound);
    CO_ASSERT(end.has_value());
    EXPECT_FALSE(end->has_value());
    // Both served.
    for (auto* link : {&**again, &**other}) {
      auto pinged = co_await link->send(FrameType::kPing, {}, text_bytes("pingpong"));
      CO_ASSERT_OK(pinged);
      auto pong = co_await within(link->next(), kBound);
      CO_ASSERT(pong.has_value() && pong->has_value());
      EXPECT_EQ((*pong)->type, FrameType::kPong);
    }
  });
}

}  // namespace
}  // namespace zor::relay
