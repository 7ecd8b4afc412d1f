/*
 * Watches the size of a table and gives memory back once a large drop has settled: table_size()
 * arms the timer, and on_quiet() either arms it again or posts the trim to the pool.
 */
#include "quic/memory_trim.h"

#include <malloc.h>

#include <asio/post.hpp>

namespace zor::quic::detail {

MemoryTrim::MemoryTrim(asio::any_io_executor strand, asio::any_io_executor pool,
                       std::chrono::milliseconds quiet, std::function<void()> trim)
    : pool_(std::move(pool)), quiet_(quiet), trim_(std::move(trim)) {
  if (!trim_) trim_ = [] { ::malloc_trim(0); };
  timer_.emplace(std::move(strand));
}

void MemoryTrim::table_size(std::size_t size) {
  size_ = size;
  if (size > peak_) peak_ = size;
  // peak_ is at least size here, so the subtraction cannot wrap: a fall from 1000 to 744 arms, one
  // to 745 does not.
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
  asio::post(pool_, trim_);
}

void MemoryTrim::stop() {
  // Also silences a wait that had already completed when the timer went.
  alive_.reset();
  timer_.reset();
}

}  // namespace zor::quic::detail
