// Gives freed memory back to the system after a large burst of connections has gone.
//
// glibc keeps freed heap pages for reuse; after a flood of connections (thousands of TLS
// sessions and packet buffers) the resident size would stay at its peak although nothing leaks.
// Once the connection table has shrunk by kTrimShrink entries from its peak, and a second has
// passed in which it did not shrink further (the burst is over), malloc_trim runs on a worker
// of the io_context, off the endpoint's strand, so packets keep flowing meanwhile.
//
// Strand only; `stop` before the io_context goes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace zor::quic::detail {

inline constexpr std::size_t kTrimShrink = 256;
inline constexpr std::chrono::milliseconds kTrimQuietTime{1'000};

class MemoryTrim {
 public:
  // `strand` runs the timer; `pool` the trim itself (malloc_trim unless a test gives another).
  MemoryTrim(asio::any_io_executor strand, asio::any_io_executor pool,
             std::chrono::milliseconds quiet = kTrimQuietTime,
             std::function<void()> trim = nullptr);
  // The table now holds `size` entries.
  void table_size(std::size_t size);
  void stop();

 private:
  void arm();
  void on_quiet();

  asio::any_io_executor pool_;
  std::chrono::milliseconds quiet_;
  std::function<void()> trim_;
  std::optional<asio::steady_timer> timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::size_t peak_ = 0;
  std::size_t size_ = 0;
  std::size_t size_when_armed_ = 0;
  bool armed_ = false;
};

}  // namespace zor::quic::detail
