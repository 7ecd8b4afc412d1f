// Our QUIC layer alone, on loopback: the handshake (median of 200 sequential connects, timed
// until connect returns), the same while half-open handshakes flood in from another loopback
// address (1,000 Initials a second offering the acceptor's ALPN that never go further, for the
// length of the measurement, with the Retry packets the acceptor sent meanwhile),
// and one stream's throughput (256 MiB, timed from the first write until the acceptor's reply to
// the end of the stream arrives). Then the same through a zor-relay process on loopback, the
// endpoints given only the relay's URL (64 MiB for the stream).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "figures.h"
#include "relay_setup.h"
#include "zor/quic/endpoint.h"
#include "zor/testkit/half_open_flood.h"

namespace zor::bench {
namespace {

using namespace asio::experimental::awaitable_operators;
using quic::Endpoint;

constexpr int kHandshakes = 200;
constexpr std::size_t kStreamBytes = std::size_t{256} << 20;
constexpr std::size_t kRelayStreamBytes = std::size_t{64} << 20;
constexpr std::size_t kChunk = 64 << 10;
constexpr int kFloodPerSecond = 1000;
constexpr int kBurstConnections = 2000;
// Past the closing periods of the last connections and the quiet second before memory goes back.
constexpr std::chrono::milliseconds kBurstSettle{2500};

[[noreturn]] void fail(const char* what, const quic::Error& error) {
  bench::fail(what, error.message());
}

std::shared_ptr<Endpoint> bind(asio::io_context& io, std::uint8_t seed,
                               std::vector<std::string> alpns) {
  quic::SecretKeyBytes secret;
  secret.fill(seed);
  auto ep = Endpoint::bind(io.get_executor(), secret,
                           {{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)}},
                           std::move(alpns), quic::TransportConfig{});
  if (!ep) fail("bind", ep.error());
  return *ep;
}

// Keeps every accepted connection until the dialer closes it: an acceptor that let go at once
// would close the connection before the dialer's handshake is confirmed.
asio::awaitable<void> accept_all(std::shared_ptr<Endpoint> acceptor, int count) {
  std::vector<quic::Connection> accepted;
  for (int i = 0; i < count; ++i) {
    auto conn = co_await acceptor->accept();
    if (!conn) co_return;
    accepted.push_back(*conn);
    std::erase_if(accepted, [](const auto& c) { return c.close_reason().has_value(); });
  }
  for (auto& conn : accepted) co_await conn.closed();
}

asio::awaitable<double> handshakes(std::shared_ptr<Endpoint> dialer, quic::PeerAddress peer) {
  std::vector<double> ms;
  for (int i = 0; i < kHandshakes; ++i) {
    auto start = Clock::now();
    auto conn = co_await dialer->connect(peer, "zor-bench");
    auto took = ms_since(start);
    if (!conn) fail("connect", conn.error());
    ms.push_back(took);
  }
  co_return median(std::move(ms));
}

asio::awaitable<void> sink(std::shared_ptr<Endpoint> acceptor) {
  auto conn = co_await acceptor->accept();
  if (!conn) co_return;
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return;
  std::size_t total = 0;
  for (;;) {
    auto piece = co_await stream->recv.read_some(kChunk);
    if (!piece || piece->empty()) break;
    total += piece->size();
  }
  std::vector<std::uint8_t> reply(8);
  for (int i = 0; i < 8; ++i) reply[i] = static_cast<std::uint8_t>(total >> (8 * i));
  co_await stream->send.write_all(reply);
  stream->send.finish();
  co_await conn->closed();
}

asio::awaitable<double> throughput(std::shared_ptr<Endpoint> dialer, quic::PeerAddress peer,
                                   std::size_t bytes) {
  auto conn = co_await dialer->connect(peer, "zor-bench");
  if (!conn) fail("connect", conn.error());
  auto stream = co_await conn->open_bi();
  if (!stream) fail("open_bi", stream.error());
  std::vector<std::uint8_t> chunk(kChunk, 0xa5);
  auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    if (auto written = co_await stream->send.write_all(chunk); !written) {
      fail("write_all", written.error());
    }
  }
  stream->send.finish();
  auto reply = co_await stream->recv.read_exact(8);
  auto seconds = seconds_since(start);
  std::size_t received = 0;
  if (reply) {
    for (int i = 0; i < 8; ++i) received |= std::size_t{(*reply)[i]} << (8 * i);
  }
  if (received != bytes) {
    bench::fail("stream", "the acceptor received " + std::to_string(received) + " bytes");
  }
  conn->close(0, "done");
  co_return bytes / 1e6 / seconds;
}

// Opens kBurstConnections at once (in batches of 100 concurrent dials), then drops them all.
asio::awaitable<std::size_t> connection_burst(std::shared_ptr<Endpoint> dialer,
                                              std::shared_ptr<Endpoint> acceptor) {
  quic::PeerAddress peer{acceptor->public_key(), acceptor->local_endpoints()};
  std::vector<quic::Connection> held;
  auto one = [&]() -> asio::awaitable<void> {
    auto conn = co_await dialer->connect(peer, "zor-bench");
    if (!conn) fail("connect", conn.error());
    held.push_back(*conn);
  };
  for (int i = 0; i < kBurstConnections; i += 4) {
    co_await (one() && one() && one() && one());
  }
  const std::size_t peak = resident_kib();
  held.clear();
  co_return peak;
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  std::promise<T> promise;
  auto result = promise.get_future();
  asio::co_spawn(asio::make_strand(io), std::move(work), [&promise](std::exception_ptr e, T value) {
    if (e) bench::fail("quic", "a task ended with an exception");
    promise.set_value(value);
  });
  return result.get();
}

// The connect and stream figures between two endpoints, named with `prefix`.
void connect_and_stream(Report& report, asio::io_context& io, std::shared_ptr<Endpoint> dialer,
                        std::shared_ptr<Endpoint> acceptor, const quic::PeerAddress& peer,
                        const std::string& connect_name, const std::string& stream_name,
                        std::size_t stream_bytes) {
  auto both = [&]() -> asio::awaitable<double> {
    co_return co_await (handshakes(dialer, peer) && accept_all(acceptor, kHandshakes));
  };
  report.add(connect_name, run(io, both()), "ms");
  asio::co_spawn(asio::make_strand(io), sink(acceptor), asio::detached);
  report.add(stream_name, run(io, throughput(dialer, peer, stream_bytes)), "MB/s");
}

}  // namespace

void quic_figures(Report& report) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  {
    auto acceptor = bind(io, 1, {"zor-bench"});
    auto dialer = bind(io, 2, {});
    const quic::PeerAddress direct{acceptor->public_key(), acceptor->local_endpoints()};
    {
      // First, on a quiet process: the resident growth at the burst's peak and what is left of
      // it once the burst is over.
      const std::size_t before = resident_kib();
      auto burst = [&]() -> asio::awaitable<std::size_t> {
        const std::size_t peak = co_await (connection_burst(dialer, acceptor) &&
                                           accept_all(acceptor, kBurstConnections));
        co_return peak;
      };
      const std::size_t peak = run(io, burst());
      std::this_thread::sleep_for(kBurstSettle);
      report.add("conn_burst_peak_kib", static_cast<double>(peak) - static_cast<double>(before),
                 "KiB");
      report.add("conn_burst_left_kib",
                 static_cast<double>(resident_kib()) - static_cast<double>(before), "KiB");
    }
    auto both = [&]() -> asio::awaitable<double> {
      co_return co_await (handshakes(dialer, direct) && accept_all(acceptor, kHandshakes));
    };
    report.add("connect_ms", run(io, both()), "ms");
    {
      // Offering the acceptor's ALPN, so that each Initial takes a pending handshake or draws a
      // Retry: Initials it refuses outright would measure a connect beside nothing.
      const std::uint64_t retries_before = run(io, acceptor->stats()).retries_sent;
      testkit::HalfOpenFlood flood(acceptor->local_endpoints().front(), kFloodPerSecond,
                                   "zor-bench");
      report.add("connect_under_flood_ms", run(io, both()), "ms");
      // A flood far below its rate would flatter the figure.
      if (const double rate = flood.stop(); rate < 0.8 * kFloodPerSecond) {
        bench::fail("flood", "only " + std::to_string(rate) + " a second");
      }
      report.add("flood_retry_sent",
                 static_cast<double>(run(io, acceptor->stats()).retries_sent - retries_before),
                 "packets");
    }
    report.add("connect_flood_ratio",
               report.value("connect_under_flood_ms") / report.value("connect_ms"), "x");
    asio::co_spawn(asio::make_strand(io), sink(acceptor), asio::detached);
    report.add("raw_stream_mbps", run(io, throughput(dialer, direct, kStreamBytes)), "MB/s");
  }
  {
    BenchRelay relay;
    auto acceptor = bind(io, 3, {"zor-bench"});
    auto dialer = bind(io, 4, {});
    for (auto& [ep, seed] : {std::pair{acceptor, 3}, std::pair{dialer, 4}}) {
      quic::SecretKeyBytes secret;
      secret.fill(static_cast<std::uint8_t>(seed));
      if (auto ok = ep->use_relays(secret, {{relay.url(), relay.ca_file()}}); !ok) {
        fail("use_relays", ok.error());
      }
    }
    if (!wait_until([&] { return acceptor->home_relay() && dialer->home_relay(); },
                    std::chrono::seconds(10))) {
      bench::fail("relay", "the endpoints did not link to the relay");
    }
    connect_and_stream(report, io, dialer, acceptor, {acceptor->public_key(), {}, {relay.url()}},
                       "relay_connect_ms", "relay_stream_mbps", kRelayStreamBytes);
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace zor::bench
