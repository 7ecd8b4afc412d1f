// Where a subscriber's frames go: a sink that takes what it can now and says when it has room.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>
#include <system_error>

#include "zor/daemon/subscriber/frame.h"

namespace zor::daemon::internal {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // The bytes taken now, from the front of `bytes`; 0 when there is no room now.
  virtual std::expected<std::size_t, std::error_code> write_some(std::string_view bytes) = 0;
  // The descriptor to poll for room, or -1 for a sink that always takes everything at once.
  virtual int poll_fd() const = 0;
};

// A descriptor it owns (pipe, FIFO or Unix stream socket), written without blocking and without
// changing the caller's open file description where the kernel allows (see
// SubscriberWriter::over_fd). A pipe is enlarged, best effort, so that a frame of a stream chunk
// goes in whole while the reader is slightly behind. A reader that has gone away gives EPIPE,
// never SIGPIPE: sockets are sent to with MSG_NOSIGNAL, and other descriptors are written with
// SIGPIPE blocked in the calling thread, any SIGPIPE that the write raised being taken back
// before the mask is restored.
std::unique_ptr<FrameSink> descriptor_sink(int fd);

// A writer of one's own, written whole at once: it must not block for long, since it holds a
// thread of the shared pool while it does.
std::unique_ptr<FrameSink> writer_sink(std::unique_ptr<ByteWriter> writer);

}  // namespace zor::daemon::internal
