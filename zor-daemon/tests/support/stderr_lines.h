// Test support: the lines written to standard error, as they are written, so that a test can wait
// for a status line instead of polling for it.
//
//   StderrLines lines;
//   auto up = lines.wait_for("PAIR_MEET_UP:", 1);   // blocks until one such line was written
//   ...
//   std::vector<std::string> all = lines.finish();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zor::daemon::testing {

// Redirects standard error into a pipe, drained by a thread, from construction until finish().
class StderrLines {
 public:
  StderrLines();
  ~StderrLines();
  StderrLines(const StderrLines&) = delete;
  StderrLines& operator=(const StderrLines&) = delete;

  // The complete lines written so far that begin with `prefix`, once there are at least `count`
  // of them; fewer (and a test failure) when `limit` passes first.
  std::vector<std::string> wait_for(std::string_view prefix, std::size_t count,
                                    std::chrono::seconds limit = std::chrono::seconds(20));

  // Restores standard error and gives every complete line written, without line ends.
  std::vector<std::string> finish();

 private:
  std::vector<std::string> matching(std::string_view prefix) const;

  int saved_fd_ = -1;
  int read_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable grew_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::thread reader_;
};

// The lines that begin with `prefix`.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, std::string_view prefix);

}  // namespace zor::daemon::testing
