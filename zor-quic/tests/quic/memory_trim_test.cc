// Memory goes back to the system once after a large shrink of the connection table, when the
// shrinking has stopped; small ups and downs never trigger it.
#include "quic/memory_trim.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <vector>

#include "test_support.h"

namespace zor::quic::testing {
namespace {

using detail::kTrimShrink;
using detail::MemoryTrim;

TEST(MemoryTrimTest, TrimsOnceAfterALargeShrinkHasSettled) {
  struct Row {
    const char* name;
    std::vector<std::size_t> sizes;
    int trims;
  };
  const Row rows[] = {
      {"large shrink", {kTrimShrink + 50, 40}, 1},
      {"large shrink in steps", {kTrimShrink + 50, 200, 100, 10}, 1},
      {"shrink below the bound", {kTrimShrink + 50, 51}, 0},
      {"growth only", {10, 100, kTrimShrink * 3}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IoRunner runner;
    auto trims = std::make_shared<std::atomic<int>>(0);
    auto strand = asio::make_strand(runner.executor());
    std::optional<MemoryTrim> trim;
    runner.run([&]() -> asio::awaitable<void> {
      co_await asio::post(asio::bind_executor(strand, asio::use_awaitable));
      trim.emplace(strand, 50ms, [trims] { ++*trims; });
      for (std::size_t size : row.sizes) trim->table_size(size);
    });
    runner.run([&]() -> asio::awaitable<void> {
      // Long enough for a trim to be due several times over.
      co_await eventually([&]() -> asio::awaitable<bool> { co_return *trims >= row.trims; }, 2s);
      co_await sleep_for(300ms);
      co_await asio::post(asio::bind_executor(strand, asio::use_awaitable));
      trim->stop();
    });
    EXPECT_EQ(trims->load(), row.trims);
    runner.stop();
  }
}

// A trim of a fragmented heap takes hundreds of milliseconds: it must hold no worker of the
// runtime, and however often the table swings it runs at most once per settle period.
TEST(MemoryTrimTest, TrimsOffTheWorkersAtMostOncePerSettlePeriod) {
  IoRunner runner;
  auto strand = asio::make_strand(runner.executor());
  struct Seen {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> at;
    bool on_worker = false;
  };
  auto seen = std::make_shared<Seen>();
  auto record = [seen, io = &runner.io()] {
    std::lock_guard lock(seen->mutex);
    seen->at.push_back(std::chrono::steady_clock::now());
    seen->on_worker |= io->get_executor().running_in_this_thread();
  };
  auto trims = [seen] {
    std::lock_guard lock(seen->mutex);
    return seen->at.size();
  };
  constexpr auto kSettle = 200ms;
  std::optional<MemoryTrim> trim;
  runner.run([&]() -> asio::awaitable<void> {
    co_await asio::post(asio::bind_executor(strand, asio::use_awaitable));
    trim.emplace(strand, kSettle, record);
    // Two bursts, the second over before the first trim's settle period has passed.
    trim->table_size(kTrimShrink + 10);
    trim->table_size(0);
    co_await eventually([&]() -> asio::awaitable<bool> { co_return trims() >= 1; }, 5s);
    co_await asio::post(asio::bind_executor(strand, asio::use_awaitable));
    trim->table_size(kTrimShrink + 10);
    trim->table_size(0);
    co_await eventually([&]() -> asio::awaitable<bool> { co_return trims() >= 2; }, 5s);
    co_await asio::post(asio::bind_executor(strand, asio::use_awaitable));
    trim->stop();
  });
  runner.stop();
  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->at.size(), 2u);
  EXPECT_FALSE(seen->on_worker) << "malloc_trim ran on a worker of the runtime";
  EXPECT_GE(seen->at[1] - seen->at[0], kSettle);
}

}  // namespace
}  // namespace zor::quic::testing
