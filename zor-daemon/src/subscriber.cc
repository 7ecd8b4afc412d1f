#include "zor/daemon/subscriber.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace zor::daemon {
namespace {

std::error_code last_os_error() { return {errno, std::system_category()}; }

bool is_socket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Keeps SIGPIPE from a write on this thread from reaching the process. Changing the process's
// disposition instead would take the signal away from the rest of the program.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // After an EPIPE: takes back the SIGPIPE the write raised, unless one was already pending
  // for someone else (standard signals do not queue, so there is then only one).
  void consume_raised() {
    if (was_pending_) return;
    const timespec no_wait{};
    while (sigtimedwait(&pipe_set_, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }

  ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace

FdWriter::FdWriter(int fd) : fd_(fd), is_socket_(is_socket(fd)) {}

FdWriter::~FdWriter() { ::close(fd_); }

WriteResult FdWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n;
    if (is_socket_) {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } else {
      SigpipeGuard guard;
      n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EPIPE) {
        const int saved = errno;
        guard.consume_raised();
        errno = saved;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(last_os_error());
        continue;
      }
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

WriteResult FdWriter::flush() { return {}; }

SubscriberWriter::SubscriberWriter(std::unique_ptr<ByteWriter> writer)
    : guarded_(std::make_shared<Guarded>()) {
  guarded_->writer = std::move(writer);
}

SubscriberWriter SubscriberWriter::over_fd(int fd) {
  return SubscriberWriter(std::make_unique<FdWriter>(fd));
}

std::expected<void, FrameError> SubscriberWriter::write_frame(const Envelope& envelope) const {
  std::lock_guard lock(guarded_->mutex);
  return write_json_frame(*guarded_->writer, envelope);
}

std::expected<void, FrameError> SubscriberWriter::write_stream_data(
    std::uint64_t stream_id, std::uint64_t seq, std::span<const std::uint8_t> bytes) const {
  std::lock_guard lock(guarded_->mutex);
  return write_stream_data_frame(*guarded_->writer, stream_id, seq, bytes);
}

}  // namespace zor::daemon
