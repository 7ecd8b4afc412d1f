// Fair service under a flood: one client sends 1,200-byte datagrams to a receiver that never
// reads, as fast as the relay takes them, from a thread of its own. Meanwhile an honest pair
// sends 10,000 datagrams at a steady 10,000 a second (12 MB/s, a modest QUIC transfer) through a
// 1 MiB queue that drops when its link cannot take more (as an endpoint's relay path does), and a
// third client pings the relay every millisecond. Figures: the fraction of the pair's datagrams
// delivered, and the 99th percentile of the ping round trips.
//
// Then one key on many links: an attacker logs one key in on 1,000 links, one after the other
// (the relay keeps the newest few), and another client sends that key 1-byte datagrams as fast as
// the relay takes them. Meanwhile an honest pair bounces a datagram between its two clients,
// 1,000 times 1 ms apart (or for at most 15 s). Figure: the 99th percentile of the round trips.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "figures.h"
#include "relay_setup.h"
#include "zor/relay/write_queue.h"

namespace zor::bench {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr int kHonest = 10000;
constexpr auto kHonestGap = std::chrono::microseconds(100);
constexpr std::size_t kDatagram = 1200;
// An endpoint's queue for a link that is up.
constexpr std::size_t kSenderQueue = 1 << 20;
constexpr int kPings = 1000;
constexpr auto kPingGap = std::chrono::milliseconds(1);
// For the last datagrams and pongs to arrive.
constexpr auto kDrain = std::chrono::milliseconds(500);
constexpr auto kFloodLimit = std::chrono::seconds(30);

constexpr int kManyLinks = 1000;
constexpr int kRoundTrips = 1000;
constexpr auto kRoundTripGap = std::chrono::milliseconds(1);
constexpr auto kRoundTripsLimit = std::chrono::seconds(15);

std::array<std::uint8_t, 32> secret_of(std::uint8_t tag) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(tag);
  return secret;
}

// Floods `to` with datagrams of `size` bytes, `batch` to a write, from a thread of its own until
// destroyed.
class Flood {
 public:
  Flood(std::uint16_t port, std::shared_ptr<const relay::ClientTrust> trust, relay::Key to,
        std::size_t size = kDatagram, int batch = 48)
      : thread_([this, port, trust, to, size, batch] { run(port, trust, to, size, batch); }) {
    if (!linked_.get_future().get()) fail("relay flood", "cannot link");
  }
  ~Flood() {
    stop_ = true;
    io_.stop();
    thread_.join();
  }

 private:
  void run(std::uint16_t port, std::shared_ptr<const relay::ClientTrust> trust, relay::Key to,
           std::size_t size, int batch_frames) {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto client = co_await link_client(port, trust, secret_of(0xf0));
          linked_.set_value(client.has_value());
          if (!client) co_return;
          std::vector<std::uint8_t> batch;
          const std::vector<std::uint8_t> datagram(size, 0xf1);
          for (int i = 0; i < batch_frames; ++i) {
            relay::append_frame(batch, relay::FrameType::kSend, to, datagram);
          }
          const auto end = Clock::now() + kFloodLimit;
          while (!stop_ && Clock::now() < end) {
            if (!co_await client->link->write_all(batch)) co_return;
          }
        },
        asio::detached);
    io_.run();
  }

  asio::io_context io_{1};
  std::atomic<bool> stop_{false};
  std::promise<bool> linked_;
  std::thread thread_;
};

asio::awaitable<void> nap(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The honest sender: paced, through a bounded queue that its writer drains.
asio::awaitable<void> send_honest(BenchClient& from, const relay::Key& to) {
  relay::WriteQueue queue(kSenderQueue);
  asio::steady_timer wake(co_await asio::this_coro::executor);
  bool done = false;
  auto writer = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> batch;
    while (!done || !queue.empty()) {
      if (queue.empty()) {
        wake.expires_at(asio::steady_timer::time_point::max());
        std::error_code ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      batch.clear();
      queue.take(batch, 64 * 1024);
      if (!co_await from.link->write_all(batch)) fail("relay honest", "link closed");
    }
  };
  auto pacer = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> datagram(kDatagram, 0x11);
    asio::steady_timer tick(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (int i = 0; i < kHonest; ++i) {
      const bool was_empty = queue.empty();
      if (queue.push(relay::FrameType::kSend, to, datagram) && was_empty) wake.cancel();
      next += kHonestGap;
      tick.expires_at(next);
      co_await tick.async_wait(asio::use_awaitable);
    }
    done = true;
    wake.cancel();
  };
  co_await (writer() && pacer());
}

// Counts what arrives until `limit`.
asio::awaitable<int> count_received(BenchClient& at, std::chrono::steady_clock::time_point limit) {
  int count = 0;
  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto frame = co_await at.reader->next(*at.link);
      if (!frame) co_return;
      ++count;
    }
  };
  asio::steady_timer until(co_await asio::this_coro::executor, limit);
  std::error_code ec;
  co_await (reader() || until.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  co_return count;
}

asio::awaitable<std::vector<double>> ping_times(BenchClient& pinger) {
  std::vector<double> ms;
  const std::array<std::uint8_t, relay::kPingSize> nonce{};
  std::vector<std::uint8_t> ping;
  relay::append_frame(ping, relay::FrameType::kPing, {}, nonce);
  for (int i = 0; i < kPings; ++i) {
    const auto start = Clock::now();
    if (!co_await pinger.link->write_all(ping)) fail("relay ping", "link closed");
    auto pong = co_await pinger.reader->next(*pinger.link);
    if (!pong) fail("relay ping", pong.error().message());
    ms.push_back(ms_since(start));
    co_await nap(kPingGap);
  }
  co_return ms;
}

// A datagram from `a` to `b` and back, kRoundTrips times: the round trips in milliseconds.
asio::awaitable<std::vector<double>> round_trips(BenchClient& a, BenchClient& b) {
  std::vector<double> ms;
  std::vector<std::uint8_t> there;
  std::vector<std::uint8_t> back;
  const std::array<std::uint8_t, 32> datagram{};
  relay::append_frame(there, relay::FrameType::kSend, b.key, datagram);
  relay::append_frame(back, relay::FrameType::kSend, a.key, datagram);
  const auto end = Clock::now() + kRoundTripsLimit;
  for (int i = 0; i < kRoundTrips && Clock::now() < end; ++i) {
    const auto start = Clock::now();
    if (!co_await a.link->write_all(there)) fail("relay round trip", "link closed");
    if (!co_await b.reader->next(*b.link)) fail("relay round trip", "nothing arrived");
    if (!co_await b.link->write_all(back)) fail("relay round trip", "link closed");
    if (!co_await a.reader->next(*a.link)) fail("relay round trip", "nothing came back");
    ms.push_back(ms_since(start));
    co_await nap(kRoundTripGap);
  }
  co_return ms;
}

void relay_many_links_figure(Report& report) {
  BenchRelay relay;
  auto trust = relay::ClientTrust::load(relay.ca_file());
  if (!trust) fail("relay trust", trust.error().message());
  asio::io_context io(1);
  // Most are closed by the relay as newer ones log in; they go when this does.
  std::vector<BenchClient> links;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kManyLinks; ++i) {
          auto link = co_await link_client(relay.port(), *trust, secret_of(0xd0), "127.0.0.3");
          if (!link) fail("relay many links", link.error().message());
          links.push_back(std::move(*link));
        }
      },
      [](std::exception_ptr e) {
        if (e) fail("relay many links", "a task ended with an exception");
      });
  io.run();
  Flood flood(relay.port(), *trust, links.back().key, 1, 2048);
  std::vector<double> ms;
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto a = co_await link_client(relay.port(), *trust, secret_of(0xd1));
        auto b = co_await link_client(relay.port(), *trust, secret_of(0xd2));
        if (!a || !b) fail("relay many links pair", "cannot link");
        ms = co_await round_trips(*a, *b);
      },
      [](std::exception_ptr e) {
        if (e) fail("relay many links", "a task ended with an exception");
      });
  io.run();
  if (ms.empty()) fail("relay many links", "no round trip");
  std::sort(ms.begin(), ms.end());
  report.add("relay_many_links_ping_p99_ms", ms[ms.size() * 99 / 100], "ms");
}

void relay_flood_figures(Report& report) {
  BenchRelay relay;
  auto trust = relay::ClientTrust::load(relay.ca_file());
  if (!trust) fail("relay trust", trust.error().message());
  asio::io_context io(1);
  std::optional<BenchClient> sleeper;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto client = co_await link_client(relay.port(), *trust, secret_of(0xe0));
        if (!client) fail("relay sleeper", client.error().message());
        sleeper = std::move(*client);
      },
      asio::detached);
  io.run();
  Flood flood(relay.port(), *trust, sleeper->key);
  int delivered = 0;
  std::vector<double> pings;
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto a = co_await link_client(relay.port(), *trust, secret_of(0xe1));
        auto b = co_await link_client(relay.port(), *trust, secret_of(0xe2));
        auto c = co_await link_client(relay.port(), *trust, secret_of(0xe3));
        if (!a || !b || !c) fail("relay pair", "cannot link");
        const auto end = Clock::now() + kHonest * kHonestGap + kDrain;
        auto pair = [&]() -> asio::awaitable<void> {
          delivered = co_await (send_honest(*a, b->key) && count_received(*b, end));
        };
        auto probe = [&]() -> asio::awaitable<void> { pings = co_await ping_times(*c); };
        co_await (pair() && probe());
      },
      [](std::exception_ptr e) {
        if (e) fail("relay fair", "a task ended with an exception");
      });
  io.run();
  report.add("relay_fair_delivery", static_cast<double>(delivered) / kHonest, "of sent");
  std::sort(pings.begin(), pings.end());
  report.add("relay_fair_ping_p99_ms", pings[pings.size() * 99 / 100], "ms");
}

}  // namespace

void relay_fair_figures(Report& report) {
  relay_flood_figures(report);
  relay_many_links_figure(report);
}

}  // namespace zor::bench
