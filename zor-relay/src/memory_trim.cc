#include "zor/relay/memory_trim.h"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zor::relay {

// Shared by the MemoryTrim and its thread, which outlives it when stopped mid-trim.
struct MemoryTrim::Trimmer {
  Trimmer(std::function<void()> trim_fn, std::chrono::milliseconds settle_period)
      : trim(std::move(trim_fn)), settle(settle_period) {}

  const std::function<void()> trim;
  const std::chrono::milliseconds settle;
  std::mutex mutex;
  std::condition_variable wake;
  bool requested = false;
  bool stopping = false;
  bool started = false;
};

void MemoryTrim::run_trimmer(const std::shared_ptr<Trimmer>& trimmer) {
  pthread_setname_np(pthread_self(), "zor-trim");
  std::unique_lock lock(trimmer->mutex);
  for (;;) {
    trimmer->wake.wait(lock, [&] { return trimmer->requested || trimmer->stopping; });
    if (trimmer->stopping) return;
    trimmer->requested = false;
    lock.unlock();
    trimmer->trim();
    lock.lock();
    // A request in the meantime waits for the rest of the period, then runs once.
    trimmer->wake.wait_for(lock, trimmer->settle, [&] { return trimmer->stopping; });
  }
}

MemoryTrim::MemoryTrim(asio::any_io_executor strand, std::chrono::milliseconds quiet,
                       std::function<void()> trim)
    : quiet_(quiet) {
  if (!trim) trim = [] { ::malloc_trim(0); };
  trimmer_ = std::make_shared<Trimmer>(std::move(trim), quiet);
  timer_.emplace(std::move(strand));
}

MemoryTrim::~MemoryTrim() { stop(); }

void MemoryTrim::table_size(std::size_t size) {
  size_ = size;
  if (size > peak_) peak_ = size;
  if (!armed_ && timer_ && peak_ - size >= kTrimShrink) arm();
}

void MemoryTrim::arm() {
  armed_ = true;
  size_when_armed_ = size_;
  timer_->expires_after(quiet_);
  timer_->async_wait([this, alive = std::weak_ptr<bool>(alive_)](const std::error_code& ec) {
    if (ec || alive.expired()) return;
    on_quiet();
  });
}

void MemoryTrim::on_quiet() {
  armed_ = false;
  if (size_ < size_when_armed_) {
    // Still shrinking: the burst is not over yet.
    arm();
    return;
  }
  peak_ = size_;
  std::lock_guard lock(trimmer_->mutex);
  trimmer_->requested = true;
  if (!trimmer_->started) {
    trimmer_->started = true;
    // Detached: `stop` must not wait for a trim in progress; the thread owns what it uses.
    std::thread(run_trimmer, trimmer_).detach();
  }
  trimmer_->wake.notify_one();
}

void MemoryTrim::stop() {
  alive_.reset();
  timer_.reset();
  std::lock_guard lock(trimmer_->mutex);
  trimmer_->stopping = true;
  trimmer_->wake.notify_one();
}

}  // namespace zor::relay
