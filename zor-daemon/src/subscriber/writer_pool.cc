#include "subscriber/writer_pool.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "subscriber/subscriber_queue.h"
#include "zor/daemon/subscriber/subscriber.h"

namespace zor::daemon::internal {
namespace {

using Progress = SubscriberQueue::Progress;

std::atomic<std::int64_t> g_stall_bound_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kSubscriberStallBound).count()};

void wake(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

int poll_timeout_ms(WriterClock::time_point deadline, WriterClock::time_point now) {
  if (deadline <= now) return 0;
  // Rounded up, so that the poll never ends just before the deadline it waits for.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<std::int64_t>(left, 60'000));
}

// One thread and the subscribers it writes for. The thread owns its wake-up descriptor: it
// opens with the thread and closes as the thread ends, so that a process without subscribers
// holds neither.
class Lane {
 public:
  std::size_t members() const {
    std::lock_guard lock(mutex_);
    return members_;
  }

  void join() {
    std::lock_guard lock(mutex_);
    if (!running_) start();
    ++members_;
  }

  void leave() {
    std::lock_guard lock(mutex_);
    --members_;
    if (members_ == 0) signal();
  }

  void schedule(std::shared_ptr<SubscriberQueue> queue) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(queue));
    signal();
  }

  // Makes the thread look at its deadlines again.
  void nudge() {
    std::lock_guard lock(mutex_);
    if (running_) signal();
  }

 private:
  void start() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    try {
      // Detached: a writer outlives its host, and the thread ends by itself with its last one.
      std::thread([this, fd] { run(fd); }).detach();
    } catch (...) {
      ::close(fd);
      throw;
    }
    wake_fd_ = fd;
    running_ = true;
  }

  void signal() {
    if (signalled_) return;
    signalled_ = true;
    wake(wake_fd_);
  }

  // False once the lane has no member left: the thread then ends.
  // (A queue the thread holds is a member.)
  bool take_incoming(std::vector<std::shared_ptr<SubscriberQueue>>& ready, int fd) {
    std::lock_guard lock(mutex_);
    ready.swap(incoming_);
    signalled_ = false;
    if (!ready.empty() || members_ > 0) return true;
    ::close(fd);
    wake_fd_ = -1;
    running_ = false;
    return false;
  }

  void run(int fd) {
    pthread_setname_np(pthread_self(), "zor-subscriber");
    std::vector<std::shared_ptr<SubscriberQueue>> ready;
    std::vector<std::shared_ptr<SubscriberQueue>> waiting;
    std::vector<pollfd> polled;
    while (take_incoming(ready, fd)) {
      for (auto& queue : ready) {
        if (queue->write_on() == Progress::kWaiting) waiting.push_back(std::move(queue));
      }
      ready.clear();

      polled.assign(1, pollfd{.fd = fd, .events = POLLIN, .revents = 0});
      auto next_deadline = WriterClock::time_point::max();
      for (const auto& queue : waiting) {
        polled.push_back(pollfd{.fd = queue->poll_fd(), .events = POLLOUT, .revents = 0});
        next_deadline = std::min(next_deadline, queue->deadline());
      }
      const int timeout = waiting.empty() ? -1 : poll_timeout_ms(next_deadline, WriterClock::now());
      // A failed poll (interrupted, or short of memory) reports nothing ready; the deadlines
      // are still kept below.
      if (::poll(polled.data(), polled.size(), timeout) < 0) {
        for (pollfd& p : polled) p.revents = 0;
      }
      if (polled[0].revents != 0) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
      }
      serve_waiting(waiting, polled);
    }
  }

  // Writes for those that have room; lets go of those past their bound that still have none.
  static void serve_waiting(std::vector<std::shared_ptr<SubscriberQueue>>& waiting,
                            const std::vector<pollfd>& polled) {
    const auto now = WriterClock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      auto& queue = waiting[i];
      bool waits = true;
      if (polled[i + 1].revents != 0) waits = queue->write_on() == Progress::kWaiting;
      if (waits && queue->deadline() <= now) {
        // One last try: the reader may have made room since the poll.
        waits = queue->write_on() == Progress::kWaiting;
        if (waits) {
          queue->let_go();
          waits = false;
        }
      }
      if (waits) waiting[kept++] = std::move(queue);
    }
    waiting.resize(kept);
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SubscriberQueue>> incoming_;
  std::size_t members_ = 0;
  bool running_ = false;
  bool signalled_ = false;
  int wake_fd_ = -1;
};

// Never destroyed: detached lane threads may still be running at exit.
std::array<Lane, kWriterThreads>& lanes() {
  static auto* all = new std::array<Lane, kWriterThreads>();
  return *all;
}

std::mutex g_join_mutex;

}  // namespace

std::size_t join_writer_lane() {
  std::lock_guard lock(g_join_mutex);
  auto& all = lanes();
  const auto fewest = std::ranges::min_element(all, {}, [](const Lane& l) { return l.members(); });
  fewest->join();
  return static_cast<std::size_t>(fewest - all.begin());
}

void leave_writer_lane(std::size_t lane) { lanes()[lane].leave(); }

void schedule_on_writer_lane(std::shared_ptr<SubscriberQueue> queue) {
  const std::size_t lane = queue->lane();
  lanes()[lane].schedule(std::move(queue));
}

std::chrono::milliseconds writer_stall_bound() {
  return std::chrono::milliseconds(g_stall_bound_ms.load(std::memory_order_relaxed));
}

void set_writer_stall_bound(std::chrono::milliseconds bound) {
  g_stall_bound_ms.store(bound.count(), std::memory_order_relaxed);
  for (Lane& lane : lanes()) lane.nudge();
}

}  // namespace zor::daemon::internal
