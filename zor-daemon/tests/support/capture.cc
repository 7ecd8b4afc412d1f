/*
 * Lets tests see what was written to a pipe, to standard error or to an in-memory writer, and
 * builds or splits length-prefixed frames. The two pipe classes hand their write end to the
 * caller, and the pipe only reports its end once each copy of that descriptor is closed. PipeDrain
 * collects the bytes on a thread, while UnreadPipe leaves them in the kernel and only asks about
 * them.
 */
#include "support/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace zor::daemon::testing {
namespace {

// Far longer than any test needs; only a broken test ever reaches it.
constexpr int kReadBoundMs = 20000;

void check(bool ok, const char* what) {
  if (!ok) throw std::system_error(errno, std::system_category(), what);
}

}  // namespace

PipeDrain::PipeDrain(bool nonblocking_write_end) {
  int fds[2];
  check(::pipe2(fds, O_CLOEXEC) == 0, "pipe2");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  if (nonblocking_write_end) {
    check(::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK) == 0, "fcntl");
  }
  reader_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      pollfd p{.fd = read_fd_, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&p, 1, kReadBoundMs);
      if (ready < 0 && errno == EINTR) continue;
      // A result of 0 is the timeout, which restarts with each poll, so it bounds a silence of 20
      // seconds, not the whole run.
      if (ready <= 0) return;
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

PipeDrain::~PipeDrain() {
  // The write end goes first so that the reader can see the end of the pipe. The read end must
  // outlive the join, or the thread could poll a closed or reused descriptor.
  if (write_fd_ >= 0) ::close(write_fd_);
  if (reader_.joinable()) reader_.join();
  ::close(read_fd_);
}

int PipeDrain::take_write_end() { return std::exchange(write_fd_, -1); }

std::string PipeDrain::finish() {
  if (write_fd_ >= 0) ::close(std::exchange(write_fd_, -1));
  // Joining first makes data_ complete and readable without a lock.
  if (reader_.joinable()) reader_.join();
  return data_;
}

UnreadPipe::UnreadPipe() {
  int fds[2];
  check(::pipe2(fds, O_CLOEXEC) == 0, "pipe2");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

UnreadPipe::~UnreadPipe() {
  if (write_fd_ >= 0) ::close(write_fd_);
  ::close(read_fd_);
}

int UnreadPipe::take_write_end() { return std::exchange(write_fd_, -1); }

std::size_t UnreadPipe::waiting() const {
  int bytes = 0;
  check(::ioctl(read_fd_, FIONREAD, &bytes) == 0, "FIONREAD");
  return static_cast<std::size_t>(bytes);
}

std::size_t UnreadPipe::capacity() const {
  const int size = ::fcntl(read_fd_, F_GETPIPE_SZ);
  check(size > 0, "F_GETPIPE_SZ");
  return static_cast<std::size_t>(size);
}

bool UnreadPipe::wait_writer_gone(std::chrono::steady_clock::time_point deadline) const {
  // A pipe reports a hang-up once no writer is left, whatever it still holds; nothing is read.
  pollfd p{.fd = read_fd_, .events = 0, .revents = 0};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait for ever, so a passed deadline becomes 0. Rounding
    // up turns 0.4 ms left into 1, not an early 0.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (p.revents & POLLHUP) != 0;
  }
}

StderrCapture::StderrCapture() {
  // Text buffered before the capture belongs to the old standard error.
  std::fflush(stderr);
  char path[] = "/tmp/zor-daemon-stderr-XXXXXX";
  file_fd_ = ::mkstemp(path);
  check(file_fd_ >= 0, "mkstemp");
  ::unlink(path);
  saved_fd_ = ::dup(STDERR_FILENO);
  check(saved_fd_ >= 0, "dup");
  check(::dup2(file_fd_, STDERR_FILENO) >= 0, "dup2");
}

StderrCapture::~StderrCapture() {
  if (saved_fd_ >= 0) finish();
  ::close(file_fd_);
}

std::string StderrCapture::finish() {
  std::fflush(stderr);
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(std::exchange(saved_fd_, -1));
  std::string text;
  char buf[4096];
  // The descriptor shares its file offset with the redirected standard error, which stands after
  // the last write, so pread starts from an offset of its own.
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(file_fd_, buf, sizeof buf, offset);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

WriteResult ScriptedWriter::write_all(std::string_view data) {
  // The count goes up even when the call fails, and an empty fail_write_call equals no index.
  if (fail_write_call == write_calls++) {
    return std::unexpected(std::make_error_code(std::errc::broken_pipe));
  }
  bytes.append(data);
  return {};
}

WriteResult ScriptedWriter::flush() {
  ++flush_calls;
  if (fail_flush) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
  return {};
}

std::string frame_of(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
  frame.append(body);
  return frame;
}

std::optional<std::vector<std::string>> split_frames(std::string_view bytes) {
  std::vector<std::string> bodies;
  while (!bytes.empty()) {
    if (bytes.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    // Without the cast, a byte such as 0x80 could be sign-extended where char is signed and
    // overwrite the higher bits.
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<std::uint8_t>(bytes[i]);
    bytes.remove_prefix(4);
    if (bytes.size() < n) return std::nullopt;
    bodies.emplace_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return bodies;
}

}  // namespace zor::daemon::testing
