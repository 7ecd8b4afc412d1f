// The subscriber side of the event history: where frames go when someone listens.
//
//   int fds[2];
//   ::pipe2(fds, O_CLOEXEC);
//   SubscriberWriter subscriber = SubscriberWriter::over_fd(fds[1]);  // owns fds[1] from here
//   hub.attach_subscriber(subscriber);    // the same writer may serve many sources
//
// A SubscriberWriter is a shared handle to one writer with a thread of its own. Producers only
// queue frames; the writer's thread writes them whole, one after another, in the order they were
// queued, so frames of different sources interleave only at frame boundaries and a subscriber
// that stops reading holds up nobody but that thread. What waits for a stalled subscriber is
// bounded by its producers: a stream queues its next frame only once its previous one was
// written (its `done` callback), and presence frames find room only while less than
// kPresenceQueueRoom bytes of them wait.
//
// When the last handle is released, the thread writes what is still queued and then closes the
// writer; it never blocks the thread that releases the handle. The writer's thread is named
// "zor-subscriber".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "zor/daemon/frame.h"
#include "zor/daemon/msg.h"

namespace zor::daemon {

// Presence frames beyond this many queued bytes are refused as failed writes: about 5,000
// events, more than the history keeps.
inline constexpr std::size_t kPresenceQueueRoom = 1 << 20;

// A blocking byte sink over a file descriptor it owns: a pipe, FIFO or Unix stream socket.
// A reader that has gone away gives EPIPE, never SIGPIPE: sockets are sent to with MSG_NOSIGNAL,
// and other descriptors are written with SIGPIPE blocked in the calling thread, any SIGPIPE
// that the write raised being taken back before the mask is restored. A non-blocking descriptor
// is waited on until it takes the rest, so a frame is never cut by EAGAIN.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd);
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  WriteResult write_all(std::string_view bytes) override;
  // Writes go straight to the descriptor, so there is nothing to flush.
  WriteResult flush() override;

 private:
  WriteResult write_some_until_done(std::string_view bytes);

  int fd_;
  bool is_socket_;
};

class SubscriberWriter {
 public:
  // Runs on the writer's thread once the frame was written (true) or failed (false). It must not
  // block; it may notify a waiting task.
  using Done = std::function<void(bool written)>;

  // Starts the writer's thread; throws std::system_error when no thread can be started.
  explicit SubscriberWriter(std::unique_ptr<ByteWriter> writer);
  // Takes ownership of `fd`; it is closed once the last copy is released and the queue written.
  static SubscriberWriter over_fd(int fd);

  // Queues the frame of a presence event; never waits. Refused at once when the envelope cannot
  // be serialised or is too large, or (kIo, no buffer space) when kPresenceQueueRoom bytes of
  // presence frames already wait. A write error later is dropped.
  std::expected<void, FrameError> queue_presence(const Envelope& envelope) const;

  // Queues a frame that its producer bounds itself (a stream's data and end); never waits.
  // `done` runs on the writer's thread with the write's outcome; it is not called when the frame
  // is refused here.
  std::expected<void, FrameError> queue_frame(const Envelope& envelope, Done done = {}) const;
  std::expected<void, FrameError> queue_stream_data(std::uint64_t stream_id, std::uint64_t seq,
                                                    std::span<const std::uint8_t> bytes,
                                                    Done done) const;

  // Queues the frame and blocks the calling thread until it is written; for callers on threads
  // of their own, never for a runtime worker.
  std::expected<void, FrameError> write_frame(const Envelope& envelope) const;

  // Blocks until every frame queued before the call has been written or has failed.
  void wait_written() const;

 private:
  class Queue;
  struct Handle;
  // The frame of `envelope`, built into a buffer the writer has written before.
  std::expected<std::string, FrameError> built(const Envelope& envelope) const;

  std::shared_ptr<Handle> handle_;
};

}  // namespace zor::daemon
