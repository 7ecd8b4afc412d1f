// Gives freed heap back to the system once many clients have left. glibc keeps the pages that
// thousands of TLS sessions and buffers used for reuse, so a relay's resident size would stay at
// its peak although nothing leaks. Once kReturnAfter clients have left and a second has passed
// (the exodus is over, or at least paused), malloc_trim runs on a thread of its own, since it
// walks the whole heap; at most one runs at a time, and never more often than once a second.
//
// Threads: the relay's one thread; destroy after the io_context stopped running.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace zor::relay {

class MemoryReturn {
 public:
  static constexpr std::size_t kReturnAfter = 256;
  static constexpr std::chrono::seconds kQuiet{1};

  explicit MemoryReturn(asio::io_context& io) : timer_(io) {}
  ~MemoryReturn();

  void client_left();

 private:
  void give_back();

  asio::steady_timer timer_;
  std::size_t left_ = 0;
  bool armed_ = false;
  std::atomic<bool> trimming_{false};
  std::thread trim_;
};

}  // namespace zor::relay
