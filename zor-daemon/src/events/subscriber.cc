#include "zor/daemon/subscriber.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

  // After the writes: takes back a SIGPIPE they raised, unless one was already pending for
  // someone else (standard signals do not queue, so there is then only one).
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
  if (is_socket_) return write_some_until_done(bytes);
  // One guard for the whole frame: a pipe whose reader goes away mid-frame raises SIGPIPE with
  // the short write that precedes the EPIPE, so the signal is taken back once, at the end.
  SigpipeGuard guard;
  auto result = write_some_until_done(bytes);
  const int saved = errno;
  guard.consume_raised();
  errno = saved;
  return result;
}

WriteResult FdWriter::write_some_until_done(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = is_socket_ ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                 : ::write(fd_, bytes.data(), bytes.size());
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

// The frames waiting for one writer, and its thread. The thread owns the queue (through a
// shared reference) and ends once every handle is gone and the queue is empty.
class SubscriberWriter::Queue {
 public:
  using Finish = std::function<void(const std::expected<void, FrameError>&)>;

  explicit Queue(std::unique_ptr<ByteWriter> writer) : writer_(std::move(writer)) {}

  // A buffer for the next frame: a spare one that has been written before, so that the memory
  // of a stream's frames is reused warm instead of faulted in afresh for every frame.
  std::string take_buffer() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::string buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

  // False when `presence` and the room for presence frames is used up.
  bool push(std::string frame, bool presence, Finish finish) {
    std::lock_guard lock(mutex_);
    if (presence) {
      if (presence_bytes_ + frame.size() > kPresenceQueueRoom) return false;
      presence_bytes_ += frame.size();
    }
    items_.push_back(Item{std::move(frame), presence, std::move(finish)});
    ++queued_;
    ready_.notify_one();
    return true;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    ready_.notify_one();
  }

  void wait_written() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    written_cv_.wait(lock, [&] { return written_ >= target; });
  }

  void run() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closing_ || !items_.empty(); });
        if (items_.empty()) break;
        item = std::move(items_.front());
        items_.pop_front();
      }
      const auto result = write_frame_bytes(*writer_, item.frame);
      if (item.finish) item.finish(result);
      std::lock_guard lock(mutex_);
      if (item.presence) presence_bytes_ -= item.frame.size();
      ++written_;
      written_cv_.notify_all();
      if (spare_.size() < kSpareBuffers && item.frame.capacity() <= kSpareCapacity) {
        item.frame.clear();
        spare_.push_back(std::move(item.frame));
      }
    }
    writer_.reset();
  }

 private:
  static constexpr std::size_t kSpareBuffers = 4;
  static constexpr std::size_t kSpareCapacity = 1 << 20;

  struct Item {
    std::string frame;
    bool presence = false;
    Finish finish;
  };

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable written_cv_;
  std::deque<Item> items_;
  std::vector<std::string> spare_;
  std::size_t presence_bytes_ = 0;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool closing_ = false;
  std::unique_ptr<ByteWriter> writer_;
};

// Shared by the copies of one SubscriberWriter; the last copy tells the thread to finish.
struct SubscriberWriter::Handle {
  explicit Handle(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
  ~Handle() { queue->close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  std::shared_ptr<Queue> queue;
};

SubscriberWriter::SubscriberWriter(std::unique_ptr<ByteWriter> writer) {
  auto queue = std::make_shared<Queue>(std::move(writer));
  // Detached: releasing the last handle must never wait for a reader that has stopped reading.
  std::thread thread([queue] {
    pthread_setname_np(pthread_self(), "zor-subscriber");
    queue->run();
  });
  thread.detach();
  handle_ = std::make_shared<Handle>(std::move(queue));
}

SubscriberWriter SubscriberWriter::over_fd(int fd) {
  return SubscriberWriter(std::make_unique<FdWriter>(fd));
}

namespace {

std::function<void(const std::expected<void, FrameError>&)> finish_of(SubscriberWriter::Done done) {
  if (!done) return {};
  return [done = std::move(done)](const std::expected<void, FrameError>& result) {
    done(result.has_value());
  };
}

}  // namespace

std::expected<std::string, FrameError> SubscriberWriter::built(const Envelope& envelope) const {
  std::string frame = handle_->queue->take_buffer();
  if (auto ok = build_json_frame(envelope, frame); !ok) return std::unexpected(ok.error());
  return frame;
}

std::expected<void, FrameError> SubscriberWriter::queue_presence(const Envelope& envelope) const {
  auto frame = built(envelope);
  if (!frame) return std::unexpected(frame.error());
  if (!handle_->queue->push(std::move(*frame), true, {})) {
    return std::unexpected(FrameError{.kind = FrameErrorKind::kIo,
                                      .io = std::make_error_code(std::errc::no_buffer_space)});
  }
  return {};
}

std::expected<void, FrameError> SubscriberWriter::queue_frame(const Envelope& envelope,
                                                              Done done) const {
  auto frame = built(envelope);
  if (!frame) return std::unexpected(frame.error());
  handle_->queue->push(std::move(*frame), false, finish_of(std::move(done)));
  return {};
}

std::expected<void, FrameError> SubscriberWriter::queue_stream_data(
    std::uint64_t stream_id, std::uint64_t seq, std::span<const std::uint8_t> bytes,
    Done done) const {
  Queue& queue = *handle_->queue;
  std::string frame = queue.take_buffer();
  if (auto built = build_stream_data_frame(stream_id, seq, bytes, frame); !built) return built;
  queue.push(std::move(frame), false, finish_of(std::move(done)));
  return {};
}

std::expected<void, FrameError> SubscriberWriter::write_frame(const Envelope& envelope) const {
  auto frame = built(envelope);
  if (!frame) return std::unexpected(frame.error());
  // Shared: the writer's thread may still be inside set_value when get returns here.
  auto written = std::make_shared<std::promise<std::expected<void, FrameError>>>();
  auto outcome = written->get_future();
  handle_->queue->push(
      std::move(*frame), false,
      [written](const std::expected<void, FrameError>& result) { written->set_value(result); });
  return outcome.get();
}

void SubscriberWriter::wait_written() const { handle_->queue->wait_written(); }

}  // namespace zor::daemon
