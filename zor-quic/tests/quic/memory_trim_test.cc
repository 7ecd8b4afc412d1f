// Memory goes back to the system once after a large shrink of the connection table, when the
// shrinking has stopped; small ups and downs never trigger it.
#include "quic/memory_trim.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>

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
      trim.emplace(strand, runner.executor(), 50ms, [trims] { ++*trims; });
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

}  // namespace
}  // namespace zor::quic::testing
