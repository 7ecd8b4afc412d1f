// Gives freed memory back to the system after a large burst of connections has gone: an
// endpoint's QUIC connections, or the relay server's clients.
//
// glibc keeps freed heap pages for reuse; after a flood of connections (thousands of TLS
// sessions and packet buffers) the resident size would stay at its peak although nothing leaks.
// Once the connection table has shrunk by kTrimShrink entries from its peak, and a settle period
// has passed in which it did not shrink further (the burst is over), malloc_trim runs on a thread
// of its own: on a fragmented heap one call takes hundreds of milliseconds, which no thread that
// serves connections may spend. That thread starts with the first trim and trims at most once per
// settle period, however often the table swings.
//
//   MemoryTrim trim(strand);
//   trim.table_size(connections.size());   // after every add and remove
//   trim.stop();                           // before the io_context goes
//
// Strand only; `stop` before the io_context goes. The thread never holds up `stop`: a trim in
// progress finishes on its own and the thread then ends.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace zor::relay {

inline constexpr std::size_t kTrimShrink = 256;
inline constexpr std::chrono::milliseconds kTrimQuietTime{1'000};

class MemoryTrim {
 public:
  // `strand` runs the timer; `quiet` is the settle period; `trim` is malloc_trim unless a test
  // gives another.
  explicit MemoryTrim(asio::any_io_executor strand,
                      std::chrono::milliseconds quiet = kTrimQuietTime,
                      std::function<void()> trim = nullptr);
  ~MemoryTrim();
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

  // The table now holds `size` entries.
  void table_size(std::size_t size);
  void stop();

 private:
  struct Trimmer;
  static void run_trimmer(const std::shared_ptr<Trimmer>& trimmer);

  void arm();
  void on_quiet();

  std::chrono::milliseconds quiet_;
  std::shared_ptr<Trimmer> trimmer_;
  std::optional<asio::steady_timer> timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::size_t peak_ = 0;
  std::size_t size_ = 0;
  std::size_t size_when_armed_ = 0;
  bool armed_ = false;
};

}  // namespace zor::relay
