// The real zor-relay program on loopback with a CA and certificate made for the test, and
// clients of the link library's pieces, for the program's tests.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/in_process_relay.h"
#include "support/test_relay_client.h"
#include "zor/testkit/co_assert.h"
#include "zor/testkit/io_runner.h"
#include "zor/testkit/relay_process.h"
#include "zor/testkit/temp_dir.h"
#include "zor/testkit/test_pki.h"

namespace zor::relay::testing {

inline std::vector<std::uint8_t> text_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// `work`'s result, or nothing once `limit` has passed (`work` is then cancelled).
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> work, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::error_code ec;
  auto done =
      co_await (std::move(work) || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (done.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(done));
}

class RelayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = testkit::make_test_pki(dir_.path(), {"127.0.0.1", "relay.test"});
    ASSERT_TRUE(pki.has_value()) << pki.error();
    pki_ = *pki;
  }

  // `descriptor_limit` above 0 becomes the program's soft and hard descriptor limit.
  void start_relay(std::vector<std::string> extra = {}, rlim_t descriptor_limit = 0) {
    std::vector<std::string> args = {"--listen",     listen_, "--cert",
                                     pki_.cert_file, "--key", pki_.key_file};
    args.insert(args.end(), extra.begin(), extra.end());
    auto relay = testkit::RelayProcess::start(ZOR_RELAY_PROGRAM, args, std::chrono::seconds(10),
                                              descriptor_limit);
    ASSERT_TRUE(relay.has_value()) << relay.error();
    relay_ = std::move(*relay);
  }

  // The server in this process instead, with limits the program's options do not reach.
  void start_relay_in_process(const ServerLimits& limits) {
    auto relay = InProcessRelay::start(pki_, limits);
    ASSERT_TRUE(relay.has_value()) << relay.error();
    in_process_ = std::move(*relay);
  }

  std::uint16_t port() const { return in_process_ ? in_process_->port() : relay_->port(); }

  asio::awaitable<LinkResult<std::unique_ptr<TestRelayClient>>> client(
      std::uint8_t fill, Answer answer = {}, std::string source = "127.0.0.1") {
    return TestRelayClient::connect(port(), pki_.ca_file, "127.0.0.1", secret_of(fill), answer,
                                    std::move(source));
  }

  // A and B, honest, still reach each other.
  asio::awaitable<void> expect_forwarding(std::uint8_t a_fill, std::uint8_t b_fill) {
    auto a = co_await client(a_fill);
    auto b = co_await client(b_fill);
    CO_ASSERT(a.has_value() && b.has_value());
    const auto payload = text_bytes("datagram from a");
    CO_ASSERT((co_await (*a)->send(FrameType::kSend, (*b)->key(), payload)).has_value());
    auto got = co_await (*b)->next();
    CO_ASSERT(got.has_value());
    EXPECT_EQ(got->type, FrameType::kReceive);
    EXPECT_EQ(got->key, std::vector<std::uint8_t>((*a)->key().begin(), (*a)->key().end()));
    EXPECT_EQ(got->body, payload);
  }

  // expect_forwarding, bounded: false when it had not finished by `limit`.
  asio::awaitable<bool> forwarding_within(std::uint8_t a_fill, std::uint8_t b_fill,
                                          std::chrono::milliseconds limit) {
    auto done = co_await within(
        [&]() -> asio::awaitable<bool> {
          co_await expect_forwarding(a_fill, b_fill);
          co_return true;
        }(),
        limit);
    co_return done.has_value();
  }

  testkit::TempDir dir_;
  testkit::TestPki pki_;
  // Where start_relay has the program listen ("[::1]:0" in a network namespace of the test's).
  std::string listen_ = "127.0.0.1:0";
  std::unique_ptr<testkit::RelayProcess> relay_;
  testkit::IoRunner runner_;
  // Gone before the runner, whose clients it may still be serving.
  std::unique_ptr<InProcessRelay> in_process_;
};

}  // namespace zor::relay::testing
