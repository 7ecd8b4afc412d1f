// The subscriber side of the event history: where frames go when someone listens.
//
//   int fds[2];
//   ::pipe2(fds, O_CLOEXEC);
//   SubscriberWriter subscriber = SubscriberWriter::over_fd(fds[1]);  // owns fds[1] from here
//   hub.attach_subscriber(subscriber);    // the same writer may serve many sources
//
// A SubscriberWriter is a shared handle: copies refer to one writer behind one mutex, released
// with the last copy. Frames are written whole under that mutex, so frames of different sources
// interleave only at frame boundaries. The mutex is always the last lock a producer takes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>

#include "zor/daemon/frame.h"
#include "zor/daemon/msg.h"

namespace zor::daemon {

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
  int fd_;
  bool is_socket_;
};

class SubscriberWriter {
 public:
  explicit SubscriberWriter(std::unique_ptr<ByteWriter> writer);
  // Takes ownership of `fd`; it is closed when the last copy is released.
  static SubscriberWriter over_fd(int fd);

  // Blocks until the whole frame is written or has failed; see write_json_frame.
  std::expected<void, FrameError> write_frame(const Envelope& envelope) const;
  // The same for the envelope of one stream chunk; see write_stream_data_frame.
  std::expected<void, FrameError> write_stream_data(std::uint64_t stream_id, std::uint64_t seq,
                                                    std::span<const std::uint8_t> bytes) const;

 private:
  struct Guarded {
    std::mutex mutex;
    std::unique_ptr<ByteWriter> writer;
  };
  std::shared_ptr<Guarded> guarded_;
};

}  // namespace zor::daemon
