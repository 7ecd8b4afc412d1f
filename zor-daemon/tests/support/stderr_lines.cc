/*
 * Captures standard error by pointing its descriptor at a pipe, which a thread drains into
 * complete lines. wait_for() sleeps until the thread has stored enough matching lines; finish()
 * puts the saved descriptor back and joins the thread. The thread and the callers share the stored
 * lines under one mutex.
 */
#include "support/stderr_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace zor::daemon::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::system_error(errno, std::system_category(), what);
}

}  // namespace

StderrLines::StderrLines() {
  // Text buffered before the redirection still goes to the original standard error.
  std::fflush(stderr);
  int fds[2];
  check(::pipe2(fds, O_CLOEXEC) == 0, "pipe2");
  read_fd_ = fds[0];
  saved_fd_ = ::dup(STDERR_FILENO);
  check(saved_fd_ >= 0, "dup");
  check(::dup2(fds[1], STDERR_FILENO) >= 0, "dup2");
  ::close(fds[1]);  // standard error holds the only write end, so restoring it ends the reader
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that no write end is left open, the normal way for the thread to end.
      if (n <= 0) return;
      // Locked only after the read returns, so a blocked read never holds up wait_for().
      std::lock_guard lock(mutex_);
      partial_.append(buf, static_cast<std::size_t>(n));
      // One read may hold several lines or part of one: "ab\ncd" stores "ab" and leaves "cd" in
      // partial_ for the next read.
      for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
      }
      grew_.notify_all();
    }
  });
}

StderrLines::~StderrLines() {
  if (saved_fd_ >= 0) finish();
  ::close(read_fd_);
}

std::vector<std::string> StderrLines::wait_for(std::string_view prefix, std::size_t count,
                                               std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  grew_.wait_for(lock, limit, [&] { return matching(prefix).size() >= count; });
  // Counted again under the same lock, as the wait also ends on a time-out.
  std::vector<std::string> found = matching(prefix);
  if (found.size() < count) {
    ADD_FAILURE() << "waited for " << count << " lines beginning \"" << prefix << "\", saw "
                  << found.size();
  }
  return found;
}

std::vector<std::string> StderrLines::finish() {
  // saved_fd_ also tells whether the redirection is still active, so a second finish() skips the
  // restore and just returns the lines.
  if (saved_fd_ >= 0) {
    std::fflush(stderr);
    ::dup2(saved_fd_, STDERR_FILENO);
    ::close(std::exchange(saved_fd_, -1));
  }
  // Joining first ensures that everything left in the pipe has been stored before the lines are
  // copied.
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mutex_);
  return lines_;
}

// Takes no lock itself: the caller must hold mutex_.
std::vector<std::string> StderrLines::matching(std::string_view prefix) const {
  return lines_with(lines_, prefix);
}

std::vector<std::string> lines_with(const std::vector<std::string>& lines,
                                    std::string_view prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

}  // namespace zor::daemon::testing
