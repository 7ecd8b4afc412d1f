// Who the real zor-relay program lets in while others try to keep them out: connections that
// never start their handshake, from one address or many, and a process short of descriptors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>

#include "support/relay_program_fixture.h"

namespace zor::relay {
namespace {

using testing::connect_tcp;
using testing::RelayProgramTest;
using testing::TestRelayClient;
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

}  // namespace
}  // namespace zor::relay
