// How the real zor-relay program shares itself: a client that floods cannot keep the others
// waiting, nor can one key on a thousand links, and a client over its rate is held back by TCP
// instead of losing what it sent.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "support/relay_program_fixture.h"

namespace zor::relay {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::RelayProgramTest;
using testing::TestRelayClient;
using testing::text_bytes;

constexpr std::chrono::seconds kBound{2};
constexpr auto kFloodLimit = std::chrono::seconds(20);

// A client from 127.0.0.2 that sends tiny datagrams to `to` faster than the relay can read them
// (encrypting a batch costs it far less than the relay's work per frame), on a thread of its
// own, until this goes (or kFloodLimit passes).
class Flood {
 public:
  Flood(std::uint16_t port, std::string ca_file, Key to)
      : thread_([this, port, ca_file, to] { run(port, ca_file, to); }) {}
  ~Flood() {
    io_.stop();
    thread_.join();
  }
  // Whether it linked to the relay and began.
  bool started() { return started_.get_future().get(); }

 private:
  void run(std::uint16_t port, std::string ca_file, Key to) {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto client = co_await TestRelayClient::connect(
              port, ca_file, "127.0.0.1", testing::secret_of(0x90), {}, "127.0.0.2");
          started_.set_value(client.has_value());
          if (!client) co_return;
          std::vector<std::uint8_t> batch;
          const std::uint8_t datagram[1] = {0xf1};
          for (int i = 0; i < 2048; ++i) append_frame(batch, FrameType::kSend, to, datagram);
          const auto end = std::chrono::steady_clock::now() + kFloodLimit;
          while (std::chrono::steady_clock::now() < end) {
            if (!co_await (*client)->send_raw(batch)) co_return;
          }
        },
        asio::detached);
    io_.run();
  }

  asio::io_context io_{1};
  std::promise<bool> started_;
  std::thread thread_;
};

// The next frame, or nothing once kBound has passed.
asio::awaitable<std::optional<LinkResult<testing::ReceivedFrame>>> next_within(
    TestRelayClient& client) {
  return testing::within(client.next(), kBound);
}

TEST_F(RelayProgramTest, AFloodingClientKeepsNobodyWaiting) {
  // The rate budget lifted, so that only the relay's turns keep the flood in its place.
  start_relay({"--client-rate", "1000000000000"});
  std::unique_ptr<TestRelayClient> sleeper;
  runner_.run([&]() -> asio::awaitable<void> {
    auto s = co_await client(80);
    CO_ASSERT(s.has_value());
    sleeper = std::move(*s);
  });
  Flood flood(relay_->port(), pki_.ca_file, sleeper->key());
  ASSERT_TRUE(flood.started());
  runner_.run([&]() -> asio::awaitable<void> {
    auto a = co_await client(81);
    auto b = co_await client(82);
    CO_ASSERT(a.has_value() && b.has_value());
    for (int i = 0; i < 20; ++i) {
      const auto nonce = text_bytes("pingpong");
      CO_ASSERT((co_await (*a)->send(FrameType::kPing, {}, nonce)).has_value());
      auto pong = co_await next_within(**a);
      CO_ASSERT(pong.has_value() && pong->has_value());
      EXPECT_EQ((*pong)->type, FrameType::kPong);
      const auto datagram = text_bytes("honest " + std::to_string(i));
      CO_ASSERT((co_await (*a)->send(FrameType::kSend, (*b)->key(), datagram)).has_value());
      auto got = co_await next_within(**b);
      CO_ASSERT(got.has_value() && got->has_value());
      EXPECT_EQ((*got)->body, datagram);
    }
  });
}

// Raises this process's soft descriptor limit towards `wanted`: what it has then.
rlim_t allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

TEST_F(RelayProgramTest, OneKeyOnAThousandLinksKeepsNobodyWaiting) {
  constexpr int kLinks = 1000;
  if (allow_descriptors(kLinks + 256) < kLinks + 256) GTEST_SKIP() << "too few descriptors";
  // The rate budget lifted, as for the flood above.
  start_relay({"--client-rate", "1000000000000"});
  std::vector<std::unique_ptr<TestRelayClient>> links;
  runner_.run(
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kLinks; ++i) {
          auto link = co_await client(0x70, {}, "127.0.0.3");
          CO_ASSERT_OK(link);
          links.push_back(std::move(*link));
        }
        // Each login past the fourth closed the key's oldest link: a ping finds only the newest
        // four.
        std::vector<int> open;
        for (int i = 0; i < kLinks; ++i) {
          auto sent = co_await links[i]->send(FrameType::kPing, {}, text_bytes("pingpong"));
          if (!sent) continue;
          auto pong = co_await next_within(*links[i]);
          if (pong && pong->has_value()) open.push_back(i);
        }
        EXPECT_EQ(open, (std::vector<int>{kLinks - 4, kLinks - 3, kLinks - 2, kLinks - 1}));
      },
      std::chrono::seconds(100));
  // Tiny datagrams to the key, as fast as the relay takes them.
  Flood flood(relay_->port(), pki_.ca_file, links.back()->key());
  ASSERT_TRUE(flood.started());
  std::vector<double> round_trips_ms;
  runner_.run([&]() -> asio::awaitable<void> {
    auto a = co_await client(0x71);
    auto b = co_await client(0x72);
    CO_ASSERT(a.has_value() && b.has_value());
    for (int i = 0; i < 50; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const auto datagram = text_bytes("there " + std::to_string(i));
      auto sent = co_await (*a)->send(FrameType::kSend, (*b)->key(), datagram);
      CO_ASSERT_OK(sent);
      auto got = co_await next_within(**b);
      CO_ASSERT(got.has_value() && got->has_value());
      EXPECT_EQ((*got)->body, datagram);
      auto echoed = co_await (*b)->send(FrameType::kSend, (*a)->key(), (*got)->body);
      CO_ASSERT_OK(echoed);
      auto back = co_await next_within(**a);
      CO_ASSERT(back.has_value() && back->has_value());
      EXPECT_EQ((*back)->body, datagram);
      round_trips_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  });
  ASSERT_EQ(round_trips_ms.size(), 50u);
  std::sort(round_trips_ms.begin(), round_trips_ms.end());
  // A few milliseconds when choosing the holder costs one lookup (tens on a busy machine under a
  // sanitizer); hundreds when each datagram ranks a thousand links.
  EXPECT_LT(round_trips_ms[25], 100.0) << "median; the slowest " << round_trips_ms.back();
}

TEST_F(RelayProgramTest, AClientOverItsRateIsHeldBackNotDropped) {
  start_relay({"--client-rate", "20000"});
  runner_.run([&]() -> asio::awaitable<void> {
    auto a = co_await client(83);
    auto b = co_await client(84);
    CO_ASSERT(a.has_value() && b.has_value());
    // Five times the budget's burst, numbered, in one write.
    constexpr int kSent = 100;
    std::vector<std::uint8_t> frames;
    for (int i = 0; i < kSent; ++i) {
      std::vector<std::uint8_t> datagram(1000, 0);
      datagram[0] = static_cast<std::uint8_t>(i);
      append_frame(frames, FrameType::kSend, (*b)->key(), datagram);
    }
    CO_ASSERT((co_await (*a)->send_raw(frames)).has_value());
    // Past the burst, every one of them still comes, in order (at the rate).
    for (int i = 0; i < 30; ++i) {
      auto got = co_await next_within(**b);
      CO_ASSERT(got.has_value() && got->has_value());
      CO_ASSERT((*got)->body.size() == 1000);
      EXPECT_EQ((*got)->body[0], i);
    }
    // What it sends beyond that waits in its own socket: the relay does not read it.
    std::vector<std::uint8_t> more;
    const std::vector<std::uint8_t> datagram(kMaxDatagram, 0);
    while (more.size() < (16 << 20)) append_frame(more, FrameType::kSend, (*b)->key(), datagram);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    std::error_code ec;
    auto sent = co_await ((*a)->send_raw(more) ||
                          timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    EXPECT_EQ(sent.index(), 1u);
  });
}

}  // namespace
}  // namespace zor::relay
