// The relay's memory: 1,000 clients linked to one zor-relay process (each through TLS and its
// answer to the challenge, then idle), the relay's resident size before and after; what choosing
// among a key's holder links costs per sender and receiver pair (4,000 pairs, each receiver key
// held by two links); and what is left once every client has gone. Then the fair-service figures.
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include "figures.h"
#include "relay_setup.h"
#include "zor/relay/frame.h"

namespace zor::bench {

namespace {

constexpr int kClients = 1000;
constexpr int kReceivers = 4;
constexpr int kSources = 4;
// Past the quiet second after which the relay gives memory back, and its trim.
constexpr std::chrono::milliseconds kLeaveSettle{2500};
constexpr std::chrono::seconds kReceiveLimit{20};

// Each client holds a descriptor here and one in the relay.
void allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::array<std::uint8_t, 32> secret_of(int index, std::uint8_t tag) {
  std::array<std::uint8_t, 32> secret{};
  secret[0] = static_cast<std::uint8_t>(index);
  secret[1] = static_cast<std::uint8_t>(index >> 8);
  secret[2] = tag;
  return secret;
}

template <typename Body>
void run_clients(asio::io_context& io, const char* what, Body body) {
  asio::co_spawn(io, body(), [what](std::exception_ptr e) {
    if (e) fail(what, "a task ended with an exception");
  });
  io.run();
}

}  // namespace

void relay_figures(Report& report) {
  allow_descriptors(4 * kClients);
  {
    BenchRelay relay;
    auto trust = relay::ClientTrust::load(relay.ca_file());
    if (!trust) fail("relay trust", trust.error().message());
    const std::size_t before = resident_kib_of(relay.pid());
    // Outlives the links made on it.
    asio::io_context io(1);
    std::vector<BenchClient> clients;
    std::vector<BenchClient> holders;
    std::size_t linked_kib = 0;
    std::size_t chosen_kib = 0;
    run_clients(io, "relay clients", [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kClients; ++i) {
        // Several addresses, as many nodes behind a few NATs: one holds at most 1,000 clients.
        const std::string source = "127.0.0." + std::to_string(2 + i % kSources);
        auto client = co_await link_client(relay.port(), *trust, secret_of(i, 0x5a), source);
        if (!client) fail("relay client", client.error().message());
        clients.push_back(std::move(*client));
      }
      // Two links for each receiver key.
      for (int i = 0; i < 2 * kReceivers; ++i) {
        auto holder = co_await link_client(relay.port(), *trust, secret_of(i / 2, 0xa5));
        if (!holder) fail("relay holder", holder.error().message());
        holders.push_back(std::move(*holder));
      }
      linked_kib = resident_kib_of(relay.pid());
      std::vector<std::uint8_t> sends;
      const std::uint8_t datagram[1] = {1};
      for (int r = 0; r < kReceivers; ++r) {
        relay::append_frame(sends, relay::FrameType::kSend, holders[2 * r].key, datagram);
      }
      for (auto& client : clients) {
        if (!co_await client.link->write_all(sends)) fail("relay send", "link closed");
      }
      // Every datagram arrived at one holder or the other: every choice has been made. Each
      // holder's reader counts; the last frame wakes this coroutine.
      const int expected = kClients * kReceivers;
      int received = 0;
      asio::steady_timer all_in(co_await asio::this_coro::executor, kReceiveLimit);
      for (auto& holder : holders) {
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
              while (received < expected) {
                if (!co_await holder.reader->next(*holder.link)) co_return;
                if (++received == expected) all_in.cancel();
              }
            },
            asio::detached);
      }
      std::error_code ec;
      co_await all_in.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (received < expected) fail("relay choices", "not every datagram arrived");
      for (auto& holder : holders) holder.link->close();
      chosen_kib = resident_kib_of(relay.pid());
    });
    report.add("relay_clients", kClients, "links");
    report.add("relay_kib_per_client",
               static_cast<double>(linked_kib > before ? linked_kib - before : 0) / kClients,
               "KiB");
    report.add("relay_choice_bytes_per_pair",
               static_cast<double>(chosen_kib > linked_kib ? chosen_kib - linked_kib : 0) * 1024 /
                   (kClients * kReceivers),
               "B");
    clients.clear();
    holders.clear();
    std::this_thread::sleep_for(kLeaveSettle);
    report.add("relay_left_kib",
               static_cast<double>(resident_kib_of(relay.pid())) - static_cast<double>(before),
               "KiB");
  }
  relay_fair_figures(report);
}

}  // namespace zor::bench
