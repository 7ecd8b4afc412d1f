// The subscriber side of the event history: where frames go when someone listens.
//
//   int fds[2];
//   ::pipe2(fds, O_CLOEXEC);
//   SubscriberWriter subscriber = SubscriberWriter::over_fd(fds[1]);  // owns fds[1] from here
//   hub.attach_subscriber(subscriber);    // the same writer may serve many sources
//
// A SubscriberWriter is a shared handle to one writer. Producers only queue frames; a small pool
// of threads shared by every writer of the process writes them whole, one after another, in the
// order they were queued, so frames of different sources interleave only at frame boundaries.
// The pool writes without blocking and polls the descriptors that have no room, so a subscriber
// that stops reading holds up no thread; it never changes the caller's open file description
// where the kernel gives a way around it (see over_fd). A stream chunk's Base64 text is written
// there too, not on the thread that queues the chunk.
//
// A writer that has frames to write and has written no byte for kSubscriberStallBound is let go:
// the frame in progress and those waiting fail, later ones are refused, its descriptor is
// closed. What waits for a subscriber is thus bounded in time, and in size by its producers: a
// stream queues its next frame only once its previous one was written or failed (its `done`
// callback), and presence frames find room only while less than kPresenceQueueRoom bytes of them
// wait.
//
// When the last handle is released, what is still queued is written (within the same bound)
// and then the descriptor is closed; releasing never blocks, and a writer may outlive the host
// that fed it. The pool's threads are named "zor-subscriber"; there are at most kWriterThreads,
// and none while no writer exists.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>

#include "zor/daemon/subscriber/frame.h"
#include "zor/daemon/subscriber/msg.h"

namespace zor::daemon {

namespace internal {
class SubscriberQueue;
}

// Presence frames beyond this many queued bytes are refused as failed writes: about 5,000
// events, more than the history keeps.
inline constexpr std::size_t kPresenceQueueRoom = 1 << 20;
inline constexpr int kWriterThreads = 4;
inline constexpr std::chrono::seconds kSubscriberStallBound{5};

class SubscriberWriter {
 public:
  // Runs on a pool thread once the frame was written (true) or failed (false). It must not
  // block; it may notify a waiting task.
  using Done = std::function<void(bool written)>;

  // Over a writer of one's own, which the pool writes whole at once: it must not block for long.
  // Throws std::system_error when the pool cannot start a thread.
  explicit SubscriberWriter(std::unique_ptr<ByteWriter> writer);
  // Takes ownership of `fd` (a pipe, FIFO or Unix stream socket); a pipe is enlarged where the
  // system allows. The open file description behind `fd` may be shared with the application
  // (a dup of its standard output), whose writes must go on blocking: a pipe or FIFO is opened
  // again, non-blocking, as a description of the writer's own, and a socket is sent to with
  // MSG_DONTWAIT. Only where neither works (a pipe without a reader, a terminal) is `fd` itself
  // made non-blocking, and its flags are put back when the writer ends. A reader that has gone
  // away fails the writes with EPIPE, never with SIGPIPE.
  static SubscriberWriter over_fd(int fd);

  // Queues the frame of a presence event; never waits. Refused at once when the envelope cannot
  // be serialised or is too large, when the writer was let go (kIo, timed out), or (kIo, no
  // buffer space) when kPresenceQueueRoom bytes of presence frames already wait. A write error
  // later is dropped.
  std::expected<void, FrameError> queue_presence(const Envelope& envelope) const;

  // Queues a frame that its producer bounds itself (a stream's data and end); never waits.
  // `done` runs on a pool thread with the write's outcome; it is not called when the frame is
  // refused here.
  std::expected<void, FrameError> queue_frame(const Envelope& envelope, Done done = {}) const;
  // Copies `bytes`; their text is written on a pool thread.
  std::expected<void, FrameError> queue_stream_data(std::uint64_t stream_id, std::uint64_t seq,
                                                    std::span<const std::uint8_t> bytes,
                                                    Done done) const;

  // Queues the frame and blocks the calling thread until it is written; for callers on threads
  // of their own, never for a runtime worker.
  std::expected<void, FrameError> write_frame(const Envelope& envelope) const;

  // Blocks until every frame queued before the call has been written or has failed.
  void wait_written() const;

  // Tests only: a shorter (or longer) bound for every writer of the process, taking effect at
  // once.
  static void set_stall_bound_for_testing(std::chrono::milliseconds bound);

 private:
  explicit SubscriberWriter(std::shared_ptr<internal::SubscriberQueue> queue);
  // The frame of `envelope`, built into a buffer the writer has written before.
  std::expected<std::string, FrameError> built(const Envelope& envelope) const;

  std::shared_ptr<internal::SubscriberQueue> queue_;
};

}  // namespace zor::daemon
