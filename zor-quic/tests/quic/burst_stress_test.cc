// Connects right after a burst of connections, round after round, the way a busy node (and the
// benchmark) does: every operation a caller waits on must end, whatever the timing. Each round
// has a bound of its own, and the rounds stop at a count or a time budget, whichever comes first.
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <future>

#include "test_support.h"

namespace zor::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr int kRounds = 40;
constexpr auto kBudget = 10s;
constexpr auto kRoundLimit = 15s;
constexpr int kBurst = 200;
constexpr int kConnects = 20;

struct Progress {
  std::atomic<int> dialled{0};
  std::atomic<int> accepted{0};
};

// Accepts `count` connections and keeps them until their dialer closes them.
asio::awaitable<void> accept_count(std::shared_ptr<Endpoint> acceptor, int count,
                                   Progress& progress) {
  std::vector<Connection> accepted;
  for (int i = 0; i < count; ++i) {
    auto conn = co_await acceptor->accept();
    CO_ASSERT_OK(conn);
    ++progress.accepted;
    accepted.push_back(*conn);
  }
  for (auto& conn : accepted) CO_ASSERT_OK(co_await conn.closed());
}

// Four dials at a time, all held until the last one is up, then all dropped at once, the newest
// first: the acceptor may not have taken those yet when their close arrives.
asio::awaitable<void> burst(std::shared_ptr<Endpoint> dialer, PeerAddress peer,
                            Progress& progress) {
  std::vector<Connection> held;
  auto one = [&]() -> asio::awaitable<void> {
    auto conn = co_await dialer->connect(peer, "zor-test/a");
    CO_ASSERT_OK(conn);
    ++progress.dialled;
    held.push_back(*conn);
  };
  for (int i = 0; i < kBurst; i += 4) co_await (one() && one() && one() && one());
  while (!held.empty()) held.pop_back();
}

asio::awaitable<void> sequential(std::shared_ptr<Endpoint> dialer, PeerAddress peer,
                                 Progress& progress) {
  for (int i = 0; i < kConnects; ++i) {
    auto conn = co_await dialer->connect(peer, "zor-test/a");
    CO_ASSERT_OK(conn);
    ++progress.dialled;
  }
}

// Runs `work` on a strand of `io`; false when it is still running after kRoundLimit.
bool finishes(asio::io_context& io, asio::awaitable<void> work) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::co_spawn(asio::make_strand(io), std::move(work),
                 [done](std::exception_ptr) { done->set_value(); });
  return finished.wait_for(kRoundLimit) == std::future_status::ready;
}

TEST(BurstStressTest, ConnectsAfterABurstAlwaysEnd) {
  IoRunner runner;
  auto acceptor = bind_loopback(runner.executor(), 1, {"zor-test/a"});
  auto dialer = bind_loopback(runner.executor(), 2, {});
  ASSERT_TRUE(acceptor && dialer);
  const PeerAddress peer = address_of(*acceptor);
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() - start < kBudget; ++rounds) {
    Progress in_burst;
    ASSERT_TRUE(finishes(runner.io(),
                         burst(dialer, peer, in_burst) && accept_count(acceptor, kBurst, in_burst)))
        << "round " << rounds << ": the burst hung after " << in_burst.dialled << " dials and "
        << in_burst.accepted << " accepts of " << kBurst;
    Progress in_loop;
    ASSERT_TRUE(finishes(runner.io(), sequential(dialer, peer, in_loop) &&
                                          accept_count(acceptor, kConnects, in_loop)))
        << "round " << rounds << ": the connect loop hung after " << in_loop.dialled
        << " dials and " << in_loop.accepted << " accepts of " << kConnects;
  }
  EXPECT_GT(rounds, 0);
  RecordProperty("rounds", rounds);
}

}  // namespace
}  // namespace zor::quic::testing
