// Memory goes back to the system once after a large shrink of the connection table, when the
// shrinking has stopped; small ups and downs never trigger it.
#include "zor/base/memory_give_back.h"

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "zor/testkit/io_runner.h"

namespace zor::base {
namespace {

using namespace std::chrono_literals;
using testkit::IoRunner;

// Stands in for malloc_trim: records when each trim ran and whether a worker of the runtime ran
// it, and lets the test thread wait for a number of trims. Shared with the trim thread, which may
// outlive the test's scope by a moment.
class TrimLog {
 public:
  explicit TrimLog(asio::io_context& io) : io_(io) {}

  void record() {
    std::lock_guard lock(mutex_);
    at_.push_back(std::chrono::steady_clock::now());
    on_worker_ |= io_.get_executor().running_in_this_thread();
    changed_.notify_all();
  }

  // Whether `count` trims have run within `limit`.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return at_.size() >= count; });
  }

  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return at_;
  }

  bool on_worker() {
    std::lock_guard lock(mutex_);
    return on_worker_;
  }

 private:
  asio::io_context& io_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::steady_clock::time_point> at_;
  bool on_worker_ = false;
};

// A MemoryGiveBack on a strand of the runner, fed and stopped on that strand.
class TrimOnStrand {
 public:
  TrimOnStrand(IoRunner& runner, std::chrono::milliseconds settle, std::shared_ptr<TrimLog> log,
               MemoryGiveBack::ThreadStarter start_thread = nullptr)
      : runner_(runner), strand_(asio::make_strand(runner.executor())) {
    on_strand([&] {
      trim_.emplace(
          strand_, settle, [log] { log->record(); }, std::move(start_thread));
    });
  }
  ~TrimOnStrand() {
    on_strand([&] { trim_->stop(); });
  }

  void sizes(const std::vector<std::size_t>& sizes) {
    on_strand([&] {
      for (std::size_t size : sizes) trim_->table_size(size);
    });
  }

 private:
  void on_strand(const std::function<void()>& work) {
    runner_.run([&]() -> asio::awaitable<void> {
      co_await asio::post(asio::bind_executor(strand_, asio::use_awaitable));
      work();
    });
  }

  IoRunner& runner_;
  asio::strand<asio::any_io_executor> strand_;
  std::optional<MemoryGiveBack> trim_;
};

TEST(MemoryGiveBackTest, TrimsOnceAfterALargeShrinkHasSettled) {
  struct Row {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t trims;
  };
  const Row rows[] = {
      {"large shrink", {kGiveBackShrink + 50, 40}, 1},
      {"large shrink in steps", {kGiveBackShrink + 50, 200, 100, 10}, 1},
      {"shrink below the bound", {kGiveBackShrink + 50, 51}, 0},
      {"growth only", {10, 100, kGiveBackShrink * 3}, 0},
  };
  constexpr auto kSettle = 50ms;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IoRunner runner;
    auto log = std::make_shared<TrimLog>(runner.io());
    {
      TrimOnStrand trim(runner, kSettle, log);
      trim.sizes(row.sizes);
      EXPECT_TRUE(log->wait_for(row.trims, 2s));
      // Long enough for a further trim to be due several times over.
      EXPECT_FALSE(log->wait_for(row.trims + 1, 6 * kSettle));
    }
    runner.stop();
    EXPECT_EQ(log->times().size(), row.trims);
  }
}

// A trim of a fragmented heap takes hundreds of milliseconds: it must hold no worker of the
// runtime, and however often the table swings it runs at most once per settle period.
TEST(MemoryGiveBackTest, TrimsOffTheWorkersAtMostOncePerSettlePeriod) {
  constexpr auto kSettle = 200ms;
  IoRunner runner;
  auto log = std::make_shared<TrimLog>(runner.io());
  {
    TrimOnStrand trim(runner, kSettle, log);
    // Two bursts, the second over before the first trim's settle period has passed.
    trim.sizes({kGiveBackShrink + 10, 0});
    ASSERT_TRUE(log->wait_for(1, 5s));
    trim.sizes({kGiveBackShrink + 10, 0});
    ASSERT_TRUE(log->wait_for(2, 5s));
  }
  runner.stop();
  const auto at = log->times();
  ASSERT_EQ(at.size(), 2u);
  EXPECT_FALSE(log->on_worker()) << "malloc_trim ran on a worker of the runtime";
  EXPECT_GE(at[1] - at[0], kSettle);
}

// Under a thread limit (a container's task limit, RLIMIT_NPROC) the thread may not start: that
// give-back is skipped, nothing escapes the timer's handler, and the table's next change asks
// again once a thread can be had.
TEST(MemoryGiveBackTest, AThreadThatCannotStartIsSkippedAndAskedForAgain) {
  constexpr auto kSettle = 50ms;
  IoRunner runner;
  auto log = std::make_shared<TrimLog>(runner.io());
  auto refusals = std::make_shared<std::atomic<int>>(2);
  auto starter = [refusals](std::function<void()> body) {
    if (refusals->fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread(std::move(body)).detach();
  };
  {
    TrimOnStrand trim(runner, kSettle, log, starter);
    trim.sizes({kGiveBackShrink + 10, 0});
    EXPECT_FALSE(log->wait_for(1, 6 * kSettle));
    // Each change asks again; the first two asks find no thread.
    trim.sizes({1});
    EXPECT_FALSE(log->wait_for(1, 6 * kSettle));
    trim.sizes({0});
    EXPECT_TRUE(log->wait_for(1, 5s));
  }
  runner.stop();
  EXPECT_EQ(log->times().size(), 1u);
  EXPECT_LT(refusals->load(), 0);
}

}  // namespace
}  // namespace zor::base
