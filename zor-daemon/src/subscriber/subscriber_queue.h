// The frames waiting for one subscriber, and the state of its writer: the part of a
// SubscriberWriter that its handles share with the pool thread that writes for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "subscriber/fd_sink.h"
#include "zor/daemon/subscriber/frame.h"

namespace zor::daemon::internal {

using WriterClock = std::chrono::steady_clock;
using FrameDone = std::function<void(const std::expected<void, FrameError>&)>;

// A frame on its way: built whole, or (a stream chunk) built up to its Base64 text, which the
// pool's thread encodes from `chunk` just before writing it.
struct QueuedFrame {
  std::string frame;
  std::optional<std::vector<std::uint8_t>> chunk;
  bool presence = false;
  FrameDone done;
};

class SubscriberQueue : public std::enable_shared_from_this<SubscriberQueue> {
 public:
  // Takes a place in the writer pool, starting a thread there if none runs; throws
  // std::system_error when no thread can be started.
  explicit SubscriberQueue(std::unique_ptr<FrameSink> sink);
  // Closes the sink (if the writer was not let go before) and leaves the pool.
  ~SubscriberQueue();
  SubscriberQueue(const SubscriberQueue&) = delete;
  SubscriberQueue& operator=(const SubscriberQueue&) = delete;

  // Producers, from any thread. Buffers that earlier frames used, so that a stream's frames
  // reuse warm memory instead of faulting fresh pages in for every frame.
  std::string take_frame_buffer();
  std::vector<std::uint8_t> take_chunk_buffer();
  // Refused with kIo: timed_out once the writer was let go; no_buffer_space for a presence frame
  // when kPresenceQueueRoom bytes of them already wait. `done` is not called when refused.
  std::expected<void, FrameError> push(QueuedFrame frame);
  // Blocks until every frame queued before the call has been written or has failed.
  void wait_written();

  // The pool thread that holds the queue, only while it is scheduled.
  enum class Progress { kIdle, kWaiting };
  // Writes frames until the queue is empty (the queue is no longer scheduled) or the sink has
  // no room (then poll poll_fd() for room).
  Progress write_on();
  // When the writer is let go unless it writes a byte first.
  WriterClock::time_point deadline() const;
  int poll_fd() const { return sink_->poll_fd(); }
  // Lets the writer go: the frame in progress and those waiting fail, the sink is closed, later
  // frames are refused.
  void let_go();

  std::size_t lane() const { return lane_; }

 private:
  void finish_current(const std::expected<void, FrameError>& result);
  // Any byte written counts: a frame of a stream chunk may take a slow reader longer than the
  // bound, and a reader that keeps reading is kept.
  void note_progress();

  static constexpr std::size_t kSpareBuffers = 4;
  static constexpr std::size_t kSpareCapacity = 1 << 20;

  std::size_t lane_;
  std::unique_ptr<FrameSink> sink_;

  // The pool thread's own, while it holds the queue.
  std::optional<QueuedFrame> current_;
  std::size_t current_written_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable finished_cv_;
  std::deque<QueuedFrame> items_;
  std::vector<std::string> spare_frames_;
  std::vector<std::vector<std::uint8_t>> spare_chunks_;
  std::size_t presence_bytes_ = 0;
  std::uint64_t queued_ = 0;
  std::uint64_t finished_ = 0;
  // Held by its pool thread (waiting there or about to be written).
  bool scheduled_ = false;
  bool let_go_ = false;
  // The last byte written, or the moment the queue was last scheduled, whichever is later.
  WriterClock::time_point progress_at_{};
};

}  // namespace zor::daemon::internal
