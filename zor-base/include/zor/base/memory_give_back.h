// Gives freed memory back to the system after a large burst of connections has gone: an
// endpoint's QUIC connections, or the relay server's clients.
//
// glibc keeps freed heap pages for reuse; after a flood of connections (thousands of TLS
// sessions and packet buffers) the resident size would stay at its peak although nothing leaks.
// Once the connection table has shrunk by kGiveBackShrink entries from its peak, and a settle
// period has passed in which it did not shrink further (the burst is over), malloc_trim runs on a
// thread of its own: on a fragmented heap one call takes hundreds of milliseconds, which no thread
// that serves connections may spend. That thread starts with the first give-back and gives back
// at most once per settle period, however often the table swings. When the system has no thread
// to spare, the give-back is skipped and asked for again at the table's next change.
//
//   MemoryGiveBack give_back(strand);
//   give_back.table_size(connections.size());   // after every add and remove
//   give_back.stop();                           // before the io_context goes
//
// Strand only; `stop` before the io_context goes. The thread never holds up `stop`: a give-back
// in progress finishes on its own and the thread then ends.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace zor::base {

inline constexpr std::size_t kGiveBackShrink = 256;
inline constexpr std::chrono::milliseconds kGiveBackQuietTime{1'000};

class MemoryGiveBack {
 public:
  // Runs `body` on a new thread, or throws std::system_error when the system has none for it.
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  // `strand` runs the timer; `quiet` is the settle period; `give_back` is malloc_trim and
  // `start_thread` a detached std::thread unless a test gives others.
  explicit MemoryGiveBack(asio::any_io_executor strand,
                          std::chrono::milliseconds quiet = kGiveBackQuietTime,
                          std::function<void()> give_back = nullptr,
                          ThreadStarter start_thread = nullptr);
  ~MemoryGiveBack();
  MemoryGiveBack(const MemoryGiveBack&) = delete;
  MemoryGiveBack& operator=(const MemoryGiveBack&) = delete;

  // The table now holds `size` entries.
  void table_size(std::size_t size);
  void stop();

 private:
  struct Worker;
  static void run_worker(const std::shared_ptr<Worker>& worker);

  void arm();
  void on_quiet();
  // False when the thread could not start; the request then stays for a later try.
  bool request();

  std::chrono::milliseconds quiet_;
  ThreadStarter start_thread_;
  std::shared_ptr<Worker> worker_;
  std::optional<asio::steady_timer> timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::size_t peak_ = 0;
  std::size_t size_ = 0;
  std::size_t size_when_armed_ = 0;
  bool armed_ = false;
};

}  // namespace zor::base
