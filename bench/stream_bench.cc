// One peer stream of 256 MiB into a host's stream history, timed from the sender's first write
// until the receiving host has recorded the stream's end: once with no subscriber, and once with
// a subscriber whose frames go to a pipe that a reader thread drains (then the time runs until
// the reader has the end frame). Both hosts run in this process, each on its own runtime. Then
// the subscriber's stream once more, on a connection where 30 other subscribers stopped reading
// and were let go after the stall bound. The process's resident size is taken while the first
// stream's history is held and after its hosts are gone.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "figures.h"
#include "host_setup.h"
#include "zor/daemon/subscriber/subscriber.h"

namespace zor::bench {
namespace {

constexpr std::size_t kStreamBytes = std::size_t{256} << 20;
constexpr std::size_t kChunk = 64 << 10;
constexpr std::uint64_t kFirstStreamId = 1;

// Reads the subscriber's frames as a reader at the other end of the pipe would, frame by frame,
// until the stream's end frame; counts the stream bytes the data frames carry.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Waits for the end frame; the stream bytes that came before it.
  std::size_t wait_for_end() {
    thread_.join();
    if (!saw_end_) fail("subscriber", "the pipe closed before the end frame");
    return stream_bytes_;
  }

 private:
  static constexpr std::string_view kDataPrefix =
      R"({"protocol_version":1,"kind":"net-stream-data")";
  static constexpr std::string_view kEndPrefix = R"({"protocol_version":1,"kind":"net-stream-eof")";
  static constexpr std::string_view kDataKey = R"("data_b64":")";

  bool read_exact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(fd_, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  void run() {
    std::vector<std::uint8_t> body;
    for (;;) {
      std::uint8_t length[4];
      if (!read_exact(length, 4)) return;
      const std::size_t size = std::size_t{length[0]} << 24 | std::size_t{length[1]} << 16 |
                               std::size_t{length[2]} << 8 | length[3];
      body.resize(size);
      if (!read_exact(body.data(), size)) return;
      const std::string_view text(reinterpret_cast<const char*>(body.data()), size);
      if (text.starts_with(kEndPrefix)) {
        saw_end_ = true;
        return;
      }
      if (text.starts_with(kDataPrefix)) stream_bytes_ += decoded_size(text);
    }
  }

  // The bytes behind the frame's Base64 text.
  static std::size_t decoded_size(std::string_view frame) {
    const std::size_t start = frame.find(kDataKey);
    if (start == std::string_view::npos) fail("subscriber", "a data frame without data_b64");
    const std::size_t begin = start + kDataKey.size();
    const std::size_t end = frame.find('"', begin);
    const std::string_view b64 = frame.substr(begin, end - begin);
    std::size_t padding = 0;
    while (padding < b64.size() && b64[b64.size() - 1 - padding] == '=') ++padding;
    return b64.size() / 4 * 3 - padding;
  }

  int fd_;
  bool saw_end_ = false;
  std::size_t stream_bytes_ = 0;
  std::thread thread_;
};

// The stream's first chunk makes it known to the peer; the rest follows once the peer's entry
// is set up for the run.
asio::awaitable<std::optional<quic::BiStream>> open_and_write_first(
    quic::Connection conn, std::shared_ptr<const std::vector<std::uint8_t>> chunk) {
  auto stream = co_await conn.open_bi();
  if (!stream) fail("open_bi", stream.error().message());
  auto written = co_await stream->send.write_all(*chunk);
  if (!written) fail("write_all", written.error().message());
  co_return std::move(*stream);
}

asio::awaitable<std::optional<quic::BiStream>> write_rest_and_finish(
    quic::BiStream stream, std::shared_ptr<const std::vector<std::uint8_t>> chunk) {
  for (std::size_t sent = chunk->size(); sent < kStreamBytes; sent += chunk->size()) {
    auto written = co_await stream.send.write_all(*chunk);
    if (!written) fail("write_all", written.error().message());
  }
  stream.send.finish();
  co_return std::move(stream);
}

std::shared_ptr<daemon::GuardedStreamEntry> wait_for_stream(const NetHost& host,
                                                            std::uint64_t stream_id) {
  std::shared_ptr<daemon::GuardedStreamEntry> entry;
  const bool found = wait_until(
      [&] {
        std::lock_guard lock(host.shared().streams_mutex);
        auto it = host.shared().streams.find(stream_id);
        if (it != host.shared().streams.end()) entry = it->second->entry;
        return entry != nullptr;
      },
      std::chrono::minutes(1));
  if (!found) fail("stream", "the receiving host never registered the stream");
  return entry;
}

bool has_ended(daemon::GuardedStreamEntry& entry) {
  std::lock_guard lock(entry.mutex);
  return entry.entry.ended();
}

std::size_t kept_bytes(const daemon::StreamEntry& entry) {
  std::size_t bytes = 0;
  for (const auto& [seq, chunk] : entry.history()) bytes += chunk.size();
  return bytes;
}

// A connection from a sender to a receiver, each host on its own runtime.
struct HostPair {
  std::unique_ptr<NetHost> receiver = start_host(std::nullopt);
  std::unique_ptr<NetHost> sender = start_host(std::nullopt);
  quic::Connection conn = connect();

  quic::Connection connect() {
    const auto dialled = dial_or_fail(*sender, receiver->addr());
    wait_for_connections(*receiver, 1);
    return connection_of(*sender, dialled.conn_id);
  }
};

// One stream of kStreamBytes on the pair's connection, which the receiver numbers `stream_id`.
double stream_mbps(HostPair& pair, std::uint64_t stream_id, bool with_subscriber) {
  auto chunk = std::make_shared<const std::vector<std::uint8_t>>(kChunk, 0xa5);
  const auto start = Clock::now();
  auto stream = run_on(*pair.sender, open_and_write_first(pair.conn, chunk));
  auto entry = wait_for_stream(*pair.receiver, stream_id);
  std::optional<PipeReader> reader;
  std::size_t bytes_before_subscriber = 0;
  if (with_subscriber) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2", std::strerror(errno));
    reader.emplace(fds[0]);
    std::lock_guard lock(entry->mutex);
    // Nothing has been trimmed yet: the history still holds every chunk that came before.
    bytes_before_subscriber = kept_bytes(entry->entry);
    entry->entry.attach_subscriber(daemon::SubscriberWriter::over_fd(fds[1]));
  }
  stream = run_on(*pair.sender, write_rest_and_finish(std::move(*stream), chunk));
  if (!wait_until([&] { return has_ended(*entry); }, std::chrono::minutes(2))) {
    fail("stream", "the receiving host never recorded the end");
  }
  if (reader) {
    const std::size_t delivered = reader->wait_for_end();
    if (bytes_before_subscriber + delivered != kStreamBytes) {
      fail("stream", "the subscriber got " + std::to_string(delivered) + " bytes after " +
                         std::to_string(bytes_before_subscriber));
    }
  }
  const double seconds = seconds_since(start);
  // A stream cut off by a failure also ends: only a connection still open says it was not.
  if (pair.conn.close_reason()) fail("stream", "the connection closed during the run");
  return kStreamBytes / 1e6 / seconds;
}

double stream_mbps(bool with_subscriber) {
  HostPair pair;
  return stream_mbps(pair, kFirstStreamId, with_subscriber);
}

// The first stream's figures: its speed, what the process holds while the receiving host keeps
// the whole stream, and what it still holds once both hosts are gone.
void first_stream_figures(Report& report) {
  double mbps = 0;
  {
    HostPair pair;
    mbps = stream_mbps(pair, kFirstStreamId, false);
    report.add("stream_held_kib", static_cast<double>(resident_kib()), "KiB");
  }
  report.add("stream_left_kib", static_cast<double>(resident_kib()), "KiB");
  report.add("stream_mbps", mbps, "MB/s");
}

// More than a stalled subscriber's pipe and its stream's flow-control window take together.
constexpr std::size_t kStalledStreamBytes = std::size_t{2} << 20;
constexpr int kStalledSubscribers = 30;

asio::awaitable<void> send_and_finish(quic::BiStream stream, std::size_t size) {
  auto written = co_await stream.send.write_all(std::vector<std::uint8_t>(size, 0x3c));
  if (!written) fail("write_all", written.error().message());
  stream.send.finish();
}

// Waits until no writer is left at the other end of the pipe; nothing is read.
void wait_for_writer_gone(int read_fd) {
  pollfd p{.fd = read_fd, .events = 0, .revents = 0};
  while (::poll(&p, 1, 60'000) < 0 && errno == EINTR) {
  }
  if ((p.revents & POLLHUP) == 0) fail("stalled", "a stalled subscriber was never let go");
}

// A subscriber's stream beside kStalledSubscribers streams on the same connection whose
// subscribers never read, timed once the stalled ones have been let go.
double stream_beside_stalled_mbps() {
  HostPair pair;
  auto chunk = std::make_shared<const std::vector<std::uint8_t>>(kChunk, 0xa5);
  std::vector<int> unread;
  std::vector<std::shared_ptr<daemon::GuardedStreamEntry>> stalled;
  for (int i = 0; i < kStalledSubscribers; ++i) {
    auto stream = run_on(*pair.sender, open_and_write_first(pair.conn, chunk));
    auto entry = wait_for_stream(*pair.receiver, kFirstStreamId + static_cast<std::uint64_t>(i));
    stalled.push_back(entry);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2", std::strerror(errno));
    unread.push_back(fds[0]);
    {
      std::lock_guard lock(entry->mutex);
      entry->entry.attach_subscriber(daemon::SubscriberWriter::over_fd(fds[1]));
    }
    asio::co_spawn(asio::make_strand(*pair.sender->shared().context),
                   send_and_finish(std::move(*stream), kStalledStreamBytes), asio::detached);
  }
  for (const int fd : unread) wait_for_writer_gone(fd);
  // The stalled streams' pumps read on to their ends before the timed stream starts.
  for (const auto& entry : stalled) {
    if (!wait_until([&] { return has_ended(*entry); }, std::chrono::minutes(1))) {
      fail("stalled", "a stalled stream never ended once its subscriber was let go");
    }
  }
  const double mbps = stream_mbps(pair, kFirstStreamId + kStalledSubscribers, true);
  for (const int fd : unread) ::close(fd);
  return mbps;
}

}  // namespace

void stream_figures(Report& report) {
  first_stream_figures(report);
  report.add("stream_sub_mbps", stream_mbps(true), "MB/s");
  report.add("stream_sub_stalled_mbps", stream_beside_stalled_mbps(), "MB/s");
}

}  // namespace zor::bench
