// Our QUIC layer alone, on loopback: the handshake (median of 200 sequential connects, timed
// until connect returns), the same while half-open handshakes flood in from another loopback
// address (1,000 Initials a second offering the acceptor's ALPN that never go further, for the
// length of the measurement, with the Retry packets the acceptor sent meanwhile),
// and one stream's throughput (256 MiB, timed from the first write until the acceptor's reply to
// the end of the stream arrives). Then the same through a zor-relay process on loopback, the
// endpoints given only the relay's URL (64 MiB for the stream), its per-client rate limit lifted
// so that the figure is the path's speed; and the relayed dial of fresh peers once keys on the
// relay that answer every Retry hold their bound of pending handshakes, past the Retry threshold
// (with the Retry packets sent and answered meanwhile, and the handshakes still pending).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "figures.h"
#include "quic/admission/handshake_admission.h"
#include "relay_setup.h"
#include "zor/quic/endpoint/endpoint.h"
#include "zor/relay/frame.h"
#include "zor/testkit/half_open_flood.h"
#include "zor/testkit/initial_forge.h"

namespace zor::bench {
namespace {

using namespace asio::experimental::awaitable_operators;
using quic::Endpoint;

constexpr int kHandshakes = 200;
constexpr std::size_t kStreamBytes = std::size_t{256} << 20;
constexpr std::size_t kRelayStreamBytes = std::size_t{64} << 20;
constexpr std::size_t kChunk = 64 << 10;
constexpr int kFloodPerSecond = 1000;
// Keys on the node's relay that send fresh Initials and answer every Retry, as real clients do:
// enough that their pending handshakes, each key at its bound, pass the Retry threshold.
constexpr int kRetryFloodKeys = 8;
constexpr int kRetryFloodPerSecond = 320;
constexpr std::size_t kRetryFloodPending = kRetryFloodKeys * quic::detail::kMaxPendingPerRelayedKey;
static_assert(kRetryFloodPending >= quic::detail::kRetryThreshold);
// How long the flood may take to fill its share of the handshake table before the dials start.
constexpr std::chrono::seconds kRetryFloodFill{10};
// Fresh peers that dial the node through the relay during that flood.
constexpr int kFreshDials = 20;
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

// Initials to `to` through the relay from kRetryFloodKeys keys, round the keys at `per_second`,
// from a thread of its own; each Retry that comes back is answered, so every handshake it starts
// counts as one of a client that owns its key.
class RetryFlood {
 public:
  RetryFlood(std::uint16_t port, std::shared_ptr<const relay::ClientTrust> trust, relay::Key to,
             int per_second)
      : thread_([this, port, trust, to, per_second] { run(port, trust, to, per_second); }) {
    if (!linked_.get_future().get()) bench::fail("retry flood", "cannot link");
  }
  ~RetryFlood() { stop(); }

  // Retry packets the keys received and answered so far. Any thread.
  std::uint64_t retries_answered() const { return retries_.load(std::memory_order_relaxed); }

  // Stops the flood and returns the rate it kept, in fresh Initials a second. Idempotent.
  double stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    clients_.clear();
    return rate_;
  }

 private:
  static std::array<std::uint8_t, 32> secret_of(int index) {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = static_cast<std::uint8_t>(index);
    secret[1] = 0x7e;
    return secret;
  }

  // The forges' own addresses mean nothing through a relay: the node sees the key's stand-in.
  static asio::ip::udp::endpoint forge_local() {
    return {asio::ip::make_address_v4("127.0.0.2"), 1};
  }
  static asio::ip::udp::endpoint forge_server() { return {asio::ip::address_v4::loopback(), 1}; }

  asio::awaitable<void> answer_retries(std::size_t index, relay::Key to) {
    BenchClient& client = clients_[index];
    for (;;) {
      auto frame = co_await client.reader->next(*client.link);
      if (!frame) co_return;
      if (frame->type != relay::FrameType::kReceive) continue;
      auto retry = testkit::parse_retry(frame->body);
      if (!retry) continue;
      retries_.fetch_add(1, std::memory_order_relaxed);
      testkit::InitialForge answer(forge_local(), forge_server(), retry, "zor-bench");
      relay::append_frame(answers_[index], relay::FrameType::kSend, to, answer.next_datagram());
    }
  }

  void run(std::uint16_t port, std::shared_ptr<const relay::ClientTrust> trust, relay::Key to,
           int per_second) {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRetryFloodKeys; ++i) {
            auto client = co_await link_client(port, trust, secret_of(i));
            if (!client) {
              linked_.set_value(false);
              co_return;
            }
            clients_.push_back(std::move(*client));
          }
          answers_.resize(clients_.size());
          for (std::size_t i = 0; i < clients_.size(); ++i) {
            asio::co_spawn(io_, answer_retries(i, to), asio::detached);
          }
          linked_.set_value(true);
          // One writer per link: each turn, the next key's fresh Initial and every key's answers.
          asio::steady_timer tick(io_);
          const auto gap = std::chrono::microseconds(1'000'000 / per_second);
          const auto start = Clock::now();
          auto next = start;
          std::uint64_t sent = 0;
          std::vector<std::uint8_t> out;
          while (!stop_) {
            for (std::size_t i = 0; i < clients_.size(); ++i) {
              out.clear();
              if (i == sent % clients_.size()) {
                testkit::InitialForge forge(forge_local(), forge_server(), std::nullopt,
                                            "zor-bench");
                relay::append_frame(out, relay::FrameType::kSend, to, forge.next_datagram());
              }
              out.insert(out.end(), answers_[i].begin(), answers_[i].end());
              answers_[i].clear();
              if (!out.empty() && !co_await clients_[i].link->write_all(out)) co_return;
            }
            ++sent;
            rate_ = static_cast<double>(sent) / seconds_since(start);
            next += gap;
            tick.expires_at(next);
            std::error_code ec;
            co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
          io_.stop();
        },
        asio::detached);
    io_.run();
  }

  asio::io_context io_{1};
  // After the io_context: the links go first.
  std::vector<BenchClient> clients_;
  std::vector<std::vector<std::uint8_t>> answers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> retries_{0};
  double rate_ = 0;
  std::promise<bool> linked_;
  std::thread thread_;
};

// The median connect of kFreshDials peers, each new to the node and linked to `relay` first.
double fresh_relay_dials(asio::io_context& io, const BenchRelay& relay,
                         const std::shared_ptr<Endpoint>& acceptor) {
  std::vector<double> ms;
  for (int i = 0; i < kFreshDials; ++i) {
    const auto seed = static_cast<std::uint8_t>(0x40 + i);
    auto dialer = bind(io, seed, {});
    quic::SecretKeyBytes secret;
    secret.fill(seed);
    if (auto ok = dialer->use_relays(secret, {{relay.url(), relay.ca_file()}}); !ok) {
      fail("use_relays", ok.error());
    }
    if (!wait_until([&] { return dialer->home_relay().has_value(); }, std::chrono::seconds(10))) {
      bench::fail("relay", "a fresh peer did not link to the relay");
    }
    const quic::PeerAddress peer{acceptor->public_key(), {}, {relay.url()}};
    auto dial = [&]() -> asio::awaitable<double> {
      const auto start = Clock::now();
      auto conn = co_await dialer->connect(peer, "zor-bench");
      const double took = ms_since(start);
      if (!conn) fail("connect under retry flood", conn.error());
      co_return took;
    };
    ms.push_back(run(io, [&]() -> asio::awaitable<double> {
      co_return co_await (dial() && accept_all(acceptor, 1));
    }()));
    dialer->close();
  }
  return median(std::move(ms));
}

// An io_context run by two threads, as a host's; the endpoints on it go before it does.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;

  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

}  // namespace

void raw_stream_alone_figure(Report& report) {
  Runtime rt;
  auto acceptor = bind(rt.io, 5, {"zor-bench"});
  auto dialer = bind(rt.io, 6, {});
  const quic::PeerAddress direct{acceptor->public_key(), acceptor->local_endpoints()};
  asio::co_spawn(asio::make_strand(rt.io), sink(acceptor), asio::detached);
  report.add("raw_stream_alone_mbps", run(rt.io, throughput(dialer, direct, kStreamBytes)), "MB/s");
}

void quic_figures(Report& report) {
  Runtime rt;
  asio::io_context& io = rt.io;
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
      // A flood far below its rate flatters the figure: the rate it kept goes beside it.
      report.add("flood_rate_per_s", flood.stop(), "/s");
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
    BenchRelay relay({"--client-rate", "1000000000000"});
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
    auto trust = relay::ClientTrust::load(relay.ca_file());
    if (!trust) bench::fail("relay trust", trust.error().message());
    RetryFlood flood(relay.port(), *trust, acceptor->public_key(), kRetryFloodPerSecond);
    // The dials start once every key holds its bound of pending handshakes, past the Retry
    // threshold: measured from the flood's first Initial, they would finish while the table
    // is still filling and never meet a Retry.
    if (!wait_until(
            [&] {
              return run(io, acceptor->stats()).pending_handshakes >= kRetryFloodPending &&
                     flood.retries_answered() > 0;
            },
            kRetryFloodFill)) {
      bench::fail("retry flood", "the keys did not fill their share of the handshake table");
    }
    const std::uint64_t retries_before = run(io, acceptor->stats()).retries_sent;
    const std::uint64_t answered_before = flood.retries_answered();
    report.add("relay_connect_under_retry_flood_ms", fresh_relay_dials(io, relay, acceptor), "ms");
    const auto flooded = run(io, acceptor->stats());
    const std::uint64_t answered = flood.retries_answered() - answered_before;
    report.add("relay_retry_flood_rate_per_s", flood.stop(), "/s");
    // Retry packets sent while the fresh peers dialled (theirs among them), the flood's share of
    // them, and the handshakes pending at the end: the table stayed past its threshold.
    report.add("relay_retry_flood_retry_sent",
               static_cast<double>(flooded.retries_sent - retries_before), "packets");
    report.add("relay_retry_flood_retry_answered", static_cast<double>(answered), "packets");
    report.add("relay_retry_flood_pending", static_cast<double>(flooded.pending_handshakes),
               "handshakes");
    if (answered == 0) bench::fail("retry flood", "no Retry reached the keys during the dials");
    report.add(
        "relay_retry_flood_ratio",
        report.value("relay_connect_under_retry_flood_ms") / report.value("relay_connect_ms"), "x");
  }
}

}  // namespace zor::bench
