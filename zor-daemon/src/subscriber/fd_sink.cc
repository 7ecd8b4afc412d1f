#include "subscriber/fd_sink.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>
#include <utility>

namespace zor::daemon::internal {
namespace {

// A stream chunk's frame (about 87 KiB) fits a dozen times.
constexpr int kPipeSize = 1 << 20;
// Enlarged pipes count against the user's pipe quota; past it the kernel gives every new pipe of
// that user a single page, ours and everyone else's. So only this many are enlarged at a time.
constexpr int kEnlargedPipes = 32;
std::atomic<int> g_enlarged_pipes{0};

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

  // After the write: takes back a SIGPIPE it raised, unless one was already pending for someone
  // else (standard signals do not queue, so there is then only one).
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

// A description of our own for the pipe or FIFO behind `fd`: opening it again through /proc
// gives a new open file description, whose O_NONBLOCK nobody else shares. -1 where that fails
// (no /proc, or a pipe without a reader, which refuses a non-blocking writer with ENXIO).
int own_description(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  int own;
  do {
    own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  } while (own < 0 && errno == EINTR);
  return own;
}

class DescriptorSink final : public FrameSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    is_socket_ = known && S_ISSOCK(st.st_mode);
    if (is_socket_) return;  // MSG_DONTWAIT on every send
    const bool pipe = known && S_ISFIFO(st.st_mode);
    if (const int own = pipe ? own_description(fd) : -1; own >= 0) {
      ::close(fd);
      fd_ = own;
    } else {
      // No way around the shared description: non-blocking while we write, as it was after.
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0 && (flags & O_NONBLOCK) == 0 &&
          ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
        made_nonblocking_ = true;
      }
    }
    if (pipe) enlarge_pipe();
  }

  ~DescriptorSink() override {
    if (made_nonblocking_) {
      // Read again: the application may have changed other flags meanwhile.
      const int flags = ::fcntl(fd_, F_GETFL);
      if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    }
    ::close(fd_);
    if (enlarged_) g_enlarged_pipes.fetch_sub(1, std::memory_order_relaxed);
  }

  DescriptorSink(const DescriptorSink&) = delete;
  DescriptorSink& operator=(const DescriptorSink&) = delete;

  std::expected<std::size_t, std::error_code> write_some(std::string_view bytes) override {
    if (is_socket_) {
      return written(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
    }
    // A pipe whose reader went away raises SIGPIPE with the EPIPE.
    SigpipeGuard guard;
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    const int saved = errno;
    guard.consume_raised();
    errno = saved;
    return written(n);
  }

  int poll_fd() const override { return fd_; }

 private:
  void enlarge_pipe() {
    if (::fcntl(fd_, F_GETPIPE_SZ) >= kPipeSize) return;
    if (g_enlarged_pipes.fetch_add(1, std::memory_order_relaxed) < kEnlargedPipes &&
        ::fcntl(fd_, F_SETPIPE_SZ, kPipeSize) >= 0) {
      enlarged_ = true;
      return;
    }
    g_enlarged_pipes.fetch_sub(1, std::memory_order_relaxed);
  }

  static std::expected<std::size_t, std::error_code> written(ssize_t n) {
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return std::unexpected(std::error_code(errno, std::system_category()));
  }

  int fd_;
  bool is_socket_ = false;
  bool made_nonblocking_ = false;
  bool enlarged_ = false;
};

class WriterSink final : public FrameSink {
 public:
  explicit WriterSink(std::unique_ptr<ByteWriter> writer) : writer_(std::move(writer)) {}

  std::expected<std::size_t, std::error_code> write_some(std::string_view bytes) override {
    if (auto r = writer_->write_all(bytes); !r) return std::unexpected(r.error());
    if (auto r = writer_->flush(); !r) return std::unexpected(r.error());
    return bytes.size();
  }

  int poll_fd() const override { return -1; }

 private:
  std::unique_ptr<ByteWriter> writer_;
};

}  // namespace

std::unique_ptr<FrameSink> descriptor_sink(int fd) { return std::make_unique<DescriptorSink>(fd); }

std::unique_ptr<FrameSink> writer_sink(std::unique_ptr<ByteWriter> writer) {
  return std::make_unique<WriterSink>(std::move(writer));
}

}  // namespace zor::daemon::internal
