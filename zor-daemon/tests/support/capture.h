// Test support: read what a file descriptor receives, and what a frame stream holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zor/daemon/subscriber/frame.h"

namespace zor::daemon::testing {

// A pipe whose read end is drained by a thread, so that writers never block on a full pipe.
// The write end goes to the code under test; finish() returns everything once every copy of
// the write end is closed (or after a generous bound, so a broken test fails instead of hanging).
class PipeDrain {
 public:
  explicit PipeDrain(bool nonblocking_write_end = false);
  ~PipeDrain();
  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;

  // The caller owns the returned descriptor.
  int take_write_end();
  std::string finish();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string data_;
  std::thread reader_;
};

// A pipe whose reader never reads until it goes away: a subscriber that stalls.
class UnreadPipe {
 public:
  UnreadPipe();
  ~UnreadPipe();
  UnreadPipe(const UnreadPipe&) = delete;
  UnreadPipe& operator=(const UnreadPipe&) = delete;

  // The caller owns the returned descriptor.
  int take_write_end();
  // The bytes waiting in the pipe, and what it can hold.
  std::size_t waiting() const;
  std::size_t capacity() const;
  // Waits (until `deadline` at most) until every copy of the write end is closed.
  bool wait_writer_gone(std::chrono::steady_clock::time_point deadline) const;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// Redirects standard error into a temporary file from construction until finish().
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string finish();

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

// A writer that keeps bytes in memory and fails the chosen calls with EPIPE.
class ScriptedWriter final : public ByteWriter {
 public:
  std::optional<std::size_t> fail_write_call;  // 0-based index among write_all calls
  bool fail_flush = false;
  std::string bytes;
  std::size_t write_calls = 0;
  std::size_t flush_calls = 0;

  WriteResult write_all(std::string_view data) override;
  WriteResult flush() override;
};

// The frame for `body`: its 4-byte big-endian length, then the body.
std::string frame_of(std::string_view body);

// Splits a stream of frames into their bodies; nullopt when the bytes do not end on a frame
// boundary.
std::optional<std::vector<std::string>> split_frames(std::string_view bytes);

}  // namespace zor::daemon::testing
