#include "zor/base/memory_give_back.h"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace zor::base {

// Shared by the MemoryGiveBack and its thread, which outlives it when stopped mid-give-back.
struct MemoryGiveBack::Worker {
  Worker(std::function<void()> give_back_fn, std::chrono::milliseconds settle_period)
      : give_back(std::move(give_back_fn)), settle(settle_period) {}

  const std::function<void()> give_back;
  const std::chrono::milliseconds settle;
  std::mutex mutex;
  std::condition_variable wake;
  bool requested = false;
  bool stopping = false;
  bool started = false;
};

void MemoryGiveBack::run_worker(const std::shared_ptr<Worker>& worker) {
  pthread_setname_np(pthread_self(), "zor-give-back");
  std::unique_lock lock(worker->mutex);
  for (;;) {
    worker->wake.wait(lock, [&] { return worker->requested || worker->stopping; });
    if (worker->stopping) return;
    worker->requested = false;
    lock.unlock();
    worker->give_back();
    lock.lock();
    // A request in the meantime waits for the rest of the period, then runs once.
    worker->wake.wait_for(lock, worker->settle, [&] { return worker->stopping; });
  }
}

MemoryGiveBack::MemoryGiveBack(asio::any_io_executor strand, std::chrono::milliseconds quiet,
                               std::function<void()> give_back, ThreadStarter start_thread)
    : quiet_(quiet), start_thread_(std::move(start_thread)) {
  if (!give_back) give_back = [] { ::malloc_trim(0); };
  if (!start_thread_) {
    // Detached: `stop` must not wait for a give-back in progress; the thread owns what it uses.
    start_thread_ = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  }
  worker_ = std::make_shared<Worker>(std::move(give_back), quiet);
  timer_.emplace(std::move(strand));
}

MemoryGiveBack::~MemoryGiveBack() { stop(); }

void MemoryGiveBack::table_size(std::size_t size) {
  size_ = size;
  if (size > peak_) peak_ = size;
  if (!armed_ && timer_ && peak_ - size >= kGiveBackShrink) arm();
}

void MemoryGiveBack::arm() {
  armed_ = true;
  size_when_armed_ = size_;
  timer_->expires_after(quiet_);
  timer_->async_wait([this, alive = std::weak_ptr<bool>(alive_)](const std::error_code& ec) {
    if (ec || alive.expired()) return;
    on_quiet();
  });
}

void MemoryGiveBack::on_quiet() {
  armed_ = false;
  if (size_ < size_when_armed_) {
    // Still shrinking: the burst is not over yet.
    arm();
    return;
  }
  // Without a thread the peak stays, so the table's next change asks again.
  if (request()) peak_ = size_;
}

bool MemoryGiveBack::request() {
  std::lock_guard lock(worker_->mutex);
  if (!worker_->started) {
    try {
      start_thread_([worker = worker_] { run_worker(worker); });
    } catch (const std::system_error&) {
      return false;
    }
    worker_->started = true;
  }
  worker_->requested = true;
  worker_->wake.notify_one();
  return true;
}

void MemoryGiveBack::stop() {
  alive_.reset();
  timer_.reset();
  std::lock_guard lock(worker_->mutex);
  worker_->stopping = true;
  worker_->wake.notify_one();
}

}  // namespace zor::base
