// What a strictly ordered message costs between two hosts' runtimes, apart from QUIC and from any
// work on the message: two runtimes shaped as a host's (one io_context, two workers), each with a
// UDP socket on loopback, pass a datagram back and forth, 8 one-way messages in strict order as
// the proof dial's are, timed from the first send until the last one has arrived (median of 1,000
// rounds after 100 untimed, 1 ms apart, so that the workers are asleep when a round starts, as
// between dials). The same with one worker per runtime shows what the hand-off between two
// workers costs: a worker that wakes for a datagram first wakes the other to wait for the next.
// With the dial area in the same run, dial_proof_floor_ratio is the dial_proof_ratio that these
// 8 messages would give on their own, with nothing done on them.
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "figures.h"
#include "zor/daemon/host/runtime.h"

namespace zor::bench {
namespace {

using asio::ip::udp;

constexpr int kRounds = 1000;
constexpr int kWarmUpRounds = 100;
constexpr int kMessages = 8;
constexpr std::chrono::milliseconds kPause{1};
constexpr std::chrono::seconds kRoundBound{5};

// One side: a runtime and a socket whose handler answers each datagram until the round's quota
// of answers is spent; the side that receives the round's last message ends the round.
class Side {
 public:
  explicit Side(std::size_t workers) {
    auto runtime = daemon::Runtime::create(workers, "zor-broker-net");
    if (!runtime) fail("hop runtime", runtime.error().message());
    runtime_ = std::move(*runtime);
    strand_.emplace(runtime_->make_strand());
    socket_.emplace(*strand_);
    std::error_code ec;
    socket_->open(udp::v4(), ec);
    if (!ec) socket_->bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) socket_->non_blocking(true, ec);
    if (ec) fail("hop socket", ec.message());
  }

  ~Side() {
    // On the strand, so that no handler of this side is running while the socket goes, and
    // before the runtime, which the socket must not outlive.
    on_strand([this] { socket_.reset(); });
    runtime_.reset();
  }

  udp::endpoint address() const { return socket_->local_endpoint(); }

  // Answers go to `peer` from now on.
  void listen_to(const udp::endpoint& peer) {
    on_strand([&] {
      peer_ = peer;
      listen();
    });
  }

  // Sets up this side's part of a round: `answers` datagrams to send back, and `done` set once
  // the last one expected has arrived (null on the side that does not end the round).
  void prepare_round(int answers, std::promise<void>* done) {
    on_strand([&] {
      answers_ = answers;
      done_ = done;
    });
  }

  // Sends the round's first message.
  void open_round() {
    asio::post(*strand_, [this] { send(); });
  }

 private:
  void listen() {
    socket_->async_wait(udp::socket::wait_read, [this](const std::error_code& ec) {
      if (ec) return;
      std::uint8_t buffer[2048];
      udp::endpoint from;
      std::error_code read_error;
      while (socket_->receive_from(asio::buffer(buffer), from, 0, read_error) > 0) on_message();
      listen();
    });
  }

  template <typename F>
  void on_strand(F f) {
    std::promise<void> ran;
    asio::post(*strand_, [&] {
      f();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  void send() {
    const std::uint8_t message[96] = {};
    std::error_code ignored;
    socket_->send_to(asio::buffer(message), peer_, 0, ignored);
  }

  void on_message() {
    if (answers_ > 0) {
      --answers_;
      send();
    } else if (done_ != nullptr) {
      std::exchange(done_, nullptr)->set_value();
    }
  }

  std::unique_ptr<daemon::Runtime> runtime_;
  std::optional<daemon::Runtime::Strand> strand_;
  std::optional<udp::socket> socket_;
  udp::endpoint peer_;
  int answers_ = 0;
  std::promise<void>* done_ = nullptr;
};

// Microseconds per one-way message, median over the rounds.
double hop_us(std::size_t workers) {
  Side first(workers);
  Side second(workers);
  first.listen_to(second.address());
  second.listen_to(first.address());
  std::vector<double> samples;
  for (int round = 0; round < kWarmUpRounds + kRounds; ++round) {
    std::promise<void> done;
    auto finished = done.get_future();
    // The first side sends messages 1, 3, 5 and 7 and receives the last; the second answers 4.
    second.prepare_round(kMessages / 2, nullptr);
    first.prepare_round(kMessages / 2 - 1, &done);
    std::this_thread::sleep_for(kPause);
    const auto start = Clock::now();
    first.open_round();
    // Loopback does not lose one datagram in flight; if it ever did, say so rather than hang.
    if (finished.wait_for(kRoundBound) != std::future_status::ready) {
      fail("hop", "a round's datagrams did not all arrive");
    }
    const double took = ms_since(start) * 1000.0;
    if (round >= kWarmUpRounds) samples.push_back(took / kMessages);
  }
  return median(std::move(samples));
}

}  // namespace

void hop_figures(Report& report) {
  report.add("hop_us", hop_us(2), "us");
  report.add("hop_one_worker_us", hop_us(1), "us");
  // The dial_proof_ratio that the proof's messages alone would give, done in no time at all.
  if (report.has("dial_bare_ms")) {
    const double messages_ms = kMessages * report.value("hop_us") / 1000.0;
    report.add("dial_proof_floor_ratio", 1.0 + messages_ms / report.value("dial_bare_ms"), "x");
  }
}

}  // namespace zor::bench
