/*
 * Holds frames in order between producers on any thread and the one pool thread that writes them.
 * A push onto an unscheduled queue hands it to its lane; write_on then drains it, and clears the
 * scheduled flag under the same mutex that push takes. The frame being written belongs to the pool
 * thread alone and is touched without the lock.
 */
#include "subscriber/subscriber_queue.h"

#include <string_view>
#include <utility>

#include "subscriber/writer_pool.h"
#include "zor/daemon/subscriber/subscriber.h"

namespace zor::daemon::internal {
namespace {

FrameError io_error(std::errc code) {
  return FrameError{.kind = FrameErrorKind::kIo, .io = std::make_error_code(code)};
}

template <typename T>
T take_spare(std::vector<T>& spare) {
  if (spare.empty()) return {};
  T buffer = std::move(spare.back());
  spare.pop_back();
  return buffer;
}

}  // namespace

SubscriberQueue::SubscriberQueue(std::unique_ptr<FrameSink> sink)
    : lane_(join_writer_lane()), sink_(std::move(sink)) {}

// While frames wait, the pool holds a reference too, so dropping the last handle does not lose
// them.
SubscriberQueue::~SubscriberQueue() {
  sink_.reset();
  leave_writer_lane(lane_);
}

std::string SubscriberQueue::take_frame_buffer() {
  std::lock_guard lock(mutex_);
  return take_spare(spare_frames_);
}

std::vector<std::uint8_t> SubscriberQueue::take_chunk_buffer() {
  std::lock_guard lock(mutex_);
  return take_spare(spare_chunks_);
}

std::expected<void, FrameError> SubscriberQueue::push(QueuedFrame frame) {
  {
    std::lock_guard lock(mutex_);
    if (let_go_) return std::unexpected(io_error(std::errc::timed_out));
    if (frame.presence) {
      // Frames count until they finish, including the one being written. A frame that exactly
      // fills the room is accepted.
      if (presence_bytes_ + frame.frame.size() > kPresenceQueueRoom) {
        return std::unexpected(io_error(std::errc::no_buffer_space));
      }
      presence_bytes_ += frame.frame.size();
    }
    items_.push_back(std::move(frame));
    ++queued_;
    // The thread that holds the queue will find this frame; scheduling again would put the queue
    // in its lane twice.
    if (scheduled_) return {};
    scheduled_ = true;
    // Restarts the stall clock: after a long idle time the last byte's moment would put the
    // deadline in the past.
    progress_at_ = WriterClock::now();
  }
  schedule_on_writer_lane(shared_from_this());
  return {};
}

void SubscriberQueue::wait_written() {
  std::unique_lock lock(mutex_);
  // Frames finish in queue order, so a count is enough: with 5 queued and 3 finished it waits for
  // two more, even if a sixth arrives meanwhile.
  const std::uint64_t target = queued_;
  finished_cv_.wait(lock, [&] { return finished_ >= target; });
}

SubscriberQueue::Progress SubscriberQueue::write_on() {
  for (;;) {
    if (!current_) {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        scheduled_ = false;
        return Progress::kIdle;
      }
      current_ = std::move(items_.front());
      items_.pop_front();
      current_written_ = 0;
    }
    if (current_->chunk) {
      finish_stream_data_frame(*current_->chunk, current_->frame);
      std::lock_guard lock(mutex_);
      if (spare_chunks_.size() < kSpareBuffers && current_->chunk->capacity() <= kSpareCapacity) {
        current_->chunk->clear();
        spare_chunks_.push_back(std::move(*current_->chunk));
      }
      // Marks the text as encoded, so that a return to this frame after kWaiting does not append
      // it again.
      current_->chunk.reset();
    }
    const std::string_view frame = current_->frame;
    std::error_code failure;
    while (current_written_ < frame.size()) {
      auto n = sink_->write_some(frame.substr(current_written_));
      if (!n) {
        failure = n.error();
        break;
      }
      // The position is kept: a 100-byte frame stopped at 40 resumes at byte 40.
      if (*n == 0) return Progress::kWaiting;
      current_written_ += *n;
      note_progress();
    }
    // A failed write loses its frame only; the next ones are tried.
    if (failure) {
      finish_current(std::unexpected(FrameError{.kind = FrameErrorKind::kIo, .io = failure}));
    } else {
      finish_current({});
    }
  }
}

void SubscriberQueue::finish_current(const std::expected<void, FrameError>& result) {
  QueuedFrame item = std::move(*current_);
  current_.reset();
  // Runs unlocked, so the callback may push, and before finished_ grows, so wait_written returns
  // only after the callbacks it covers.
  if (item.done) item.done(result);
  std::lock_guard lock(mutex_);
  if (item.presence) presence_bytes_ -= item.frame.size();
  ++finished_;
  finished_cv_.notify_all();
  if (spare_frames_.size() < kSpareBuffers && item.frame.capacity() <= kSpareCapacity) {
    item.frame.clear();
    spare_frames_.push_back(std::move(item.frame));
  }
}

void SubscriberQueue::note_progress() {
  std::lock_guard lock(mutex_);
  progress_at_ = WriterClock::now();
}

WriterClock::time_point SubscriberQueue::deadline() const {
  std::lock_guard lock(mutex_);
  return progress_at_ + writer_stall_bound();
}

void SubscriberQueue::let_go() {
  std::deque<QueuedFrame> dropped;
  {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    scheduled_ = false;
    // Swapped out so that the callbacks run without the lock; let_go_ already keeps new frames
    // out.
    dropped.swap(items_);
  }
  sink_.reset();
  const std::expected<void, FrameError> failed = std::unexpected(io_error(std::errc::timed_out));
  if (current_) finish_current(failed);
  for (QueuedFrame& item : dropped) {
    current_ = std::move(item);
    finish_current(failed);
  }
}

}  // namespace zor::daemon::internal
