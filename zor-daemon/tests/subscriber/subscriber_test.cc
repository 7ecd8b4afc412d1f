#include "zor/daemon/subscriber/subscriber.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/raw_peer.h"
#include "zor/daemon/history/event_hub.h"
#include "zor/daemon/history/stream_entry.h"

namespace zor::daemon {
namespace {

using testing::frame_of;
using testing::PipeDrain;
using testing::split_frames;

constexpr std::string_view kRemoteId =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The two kinds of descriptor a subscriber writes to: [0] reads, [1] writes.
struct DescriptorKind {
  const char* name;
  bool socket;
};
constexpr DescriptorKind kDescriptorKinds[] = {{"pipe", false}, {"unix stream socket", true}};

bool open_pair(bool socket, int (&fds)[2]) {
  if (socket) return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
  return ::pipe2(fds, O_CLOEXEC) == 0;
}

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Reads a descriptor to its end on a thread of its own, at most `step` bytes at a time with a
// pause of `pause` after each read (a slow but steady reader when both are set).
class Reader {
 public:
  explicit Reader(int fd, std::size_t step = 1 << 16,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : fd_(fd), thread_([this, step, pause] { run(step, pause); }) {}
  ~Reader() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Everything read, once every writer has closed its end (or a generous bound has passed).
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    return data_;
  }

 private:
  void run(std::size_t step, std::chrono::milliseconds pause) {
    std::vector<char> buffer(step);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return;
      if (p.revents == 0) continue;
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data_.append(buffer.data(), static_cast<std::size_t>(n));
      // Pacing the reader, not waiting for anything.
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }

  int fd_;
  std::string data_;
  std::thread thread_;
};

TEST(SubscriberTest, HubAndStreamsSharingOnePipeWriteWholeFramesInOrder) {
  PipeDrain drain;
  {
    const SubscriberWriter subscriber = SubscriberWriter::over_fd(drain.take_write_end());
    EventHub hub(kEventHistoryCapacity);
    StreamEntry entry(1, kStreamHistoryLimit);
    hub.attach_subscriber(subscriber);
    entry.attach_subscriber(subscriber);
    hub.push_event("connected", 1, kRemoteId);
    entry.append_chunk(std::vector<std::uint8_t>{'h', 'i'});
    entry.append_chunk(std::vector<std::uint8_t>{});
    entry.emit_stream_eof();
    hub.push_event("disconnected", 1, kRemoteId);
  }
  const std::string id(kRemoteId);
  const std::string expected =
      frame_of(
          R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":")" +
          id + R"("}})") +
      frame_of(
          R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":1,"seq":0,"data_b64":"aGk="}})") +
      frame_of(
          R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":1,"seq":1,"data_b64":""}})") +
      frame_of(
          R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":1,"next_seq":2}})") +
      frame_of(
          R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":1,"kind":"disconnected","conn_id":1,"remote_id_hex":")" +
          id + R"("}})");
  EXPECT_EQ(drain.finish(), expected);
}

TEST(SubscriberTest, ClosedReaderGivesBrokenPipeNotADeadProcess) {
  for (const auto& c : kDescriptorKinds) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_TRUE(open_pair(c.socket, fds));
    ::close(fds[0]);
    const SubscriberWriter subscriber = SubscriberWriter::over_fd(fds[1]);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto result = subscriber.write_frame(NetStreamEof::into_envelope(1, 0));
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, FrameErrorKind::kIo);
      EXPECT_EQ(result.error().io, std::errc::broken_pipe);
    }
    EXPECT_FALSE(sigpipe_pending());
    EXPECT_FALSE(sigpipe_blocked());
  }
}

TEST(SubscriberTest, NonBlockingPipeStillTakesAFrameLargerThanItsBuffer) {
  PipeDrain drain(/*nonblocking_write_end=*/true);
  const std::vector<std::uint8_t> chunk(3 * 65536, 0x5a);
  {
    const SubscriberWriter subscriber = SubscriberWriter::over_fd(drain.take_write_end());
    ASSERT_TRUE(subscriber.write_frame(NetStreamData::into_envelope(1, 0, chunk)).has_value());
  }
  const auto bodies = split_frames(drain.finish());
  ASSERT_TRUE(bodies.has_value());
  ASSERT_EQ(bodies->size(), 1u);
  const auto json = nlohmann::json::parse((*bodies)[0]);
  EXPECT_EQ(json["payload"]["data_b64"].get<std::string>().size(), 4 * 65536u);
}

// A reader that takes about 64 KB a second never falls a whole bound behind, yet needs longer
// than the bound for each stream chunk's frame: it is kept, and gets every frame whole.
TEST(SubscriberTest, SlowButSteadyReaderIsKept) {
  SubscriberWriter::set_stall_bound_for_testing(std::chrono::seconds(1));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // A small socket buffer (a pipe would be enlarged to take a whole frame at once).
  const int small = 4096;
  ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  Reader reader(fds[0], 1024, std::chrono::milliseconds(15));
  const std::vector<std::uint8_t> chunk(65536, 0x5a);
  std::atomic<int> written{0};
  std::atomic<int> failed{0};
  {
    const SubscriberWriter subscriber = SubscriberWriter::over_fd(fds[1]);
    for (std::uint64_t seq = 0; seq < 2; ++seq) {
      ASSERT_TRUE(
          subscriber.queue_stream_data(1, seq, chunk, [&](bool ok) { ++(ok ? written : failed); })
              .has_value());
    }
  }
  const std::string got = reader.finish();
  SubscriberWriter::set_stall_bound_for_testing(kSubscriberStallBound);
  EXPECT_EQ(written.load(), 2);
  EXPECT_EQ(failed.load(), 0);
  const std::string expected =
      frame_of(NetStreamData::into_envelope(1, 0, chunk).to_json().dump()) +
      frame_of(NetStreamData::into_envelope(1, 1, chunk).to_json().dump());
  EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
}

// The descriptor a subscriber is given may share its open file description with the
// application's own (a dup of its standard output): the application's writes block as before,
// while the subscriber writes and after it has gone.
TEST(SubscriberTest, ApplicationsSharedDescriptorStaysBlocking) {
  for (const auto& c : kDescriptorKinds) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_TRUE(open_pair(c.socket, fds));
    Reader reader(fds[0]);
    FILE* app = ::fdopen(fds[1], "w");
    ASSERT_NE(app, nullptr);
    std::string expected;
    {
      const SubscriberWriter subscriber = SubscriberWriter::over_fd(::dup(fds[1]));
      const Envelope eof = NetStreamEof::into_envelope(1, 0);
      ASSERT_TRUE(subscriber.write_frame(eof).has_value());
      expected += frame_of(eof.to_json().dump());
      EXPECT_FALSE(nonblocking(fds[1])) << "while the subscriber writes";
    }
    EXPECT_FALSE(nonblocking(fds[1])) << "after the subscriber has gone";
    // More than any pipe or socket buffer holds: only a blocking write takes it all.
    const std::string mine(std::size_t{1} << 20, 'x');
    EXPECT_EQ(std::fwrite(mine.data(), 1, mine.size(), app), mine.size());
    EXPECT_EQ(std::fflush(app), 0);
    EXPECT_EQ(std::ferror(app), 0);
    expected += mine;
    ASSERT_EQ(std::fclose(app), 0);
    const std::string got = reader.finish();
    EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
  }
}

// Where the kernel gives no descriptor of the subscriber's own, the flags it changed are put
// back once the writer ends.
TEST(SubscriberTest, DescriptorFlagsComeBackWhenTheWriterEnds) {
  const int app = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(app, 0);
  const int flags = ::fcntl(app, F_GETFL);
  {
    const SubscriberWriter subscriber = SubscriberWriter::over_fd(::dup(app));
    ASSERT_TRUE(subscriber.write_frame(NetStreamEof::into_envelope(1, 0)).has_value());
  }
  // The last handle may be released on the pool's thread, just after the frame was written.
  EXPECT_TRUE(testing::eventually([&] { return ::fcntl(app, F_GETFL) == flags; }))
      << std::hex << ::fcntl(app, F_GETFL) << " in place of " << flags;
  ::close(app);
}

// Several streams feeding one subscriber from their own threads, as pumps do.
TEST(SubscriberTest, ConcurrentStreamsNeverInterleaveFrames) {
  constexpr int kStreams = 4;
  constexpr std::uint64_t kChunks = 150;
  PipeDrain drain;
  {
    const SubscriberWriter subscriber = SubscriberWriter::over_fd(drain.take_write_end());
    std::vector<std::thread> pumps;
    for (int s = 1; s <= kStreams; ++s) {
      pumps.emplace_back([s, subscriber] {
        GuardedStreamEntry guarded(static_cast<std::uint64_t>(s), kStreamHistoryLimit);
        {
          std::lock_guard lock(guarded.mutex);
          guarded.entry.attach_subscriber(subscriber);
        }
        for (std::uint64_t i = 0; i < kChunks; ++i) {
          // Sizes vary so that frames straddle pipe-buffer boundaries at different points.
          const std::vector<std::uint8_t> chunk((i * 977 + s * 131) % 5000, 0x41);
          std::lock_guard lock(guarded.mutex);
          guarded.entry.append_chunk(chunk);
        }
        std::lock_guard lock(guarded.mutex);
        guarded.entry.emit_stream_eof();
      });
    }
    for (auto& pump : pumps) pump.join();
  }
  const auto bodies = split_frames(drain.finish());
  ASSERT_TRUE(bodies.has_value());
  ASSERT_EQ(bodies->size(), kStreams * (kChunks + 1));
  std::vector<std::uint64_t> next(kStreams + 1, 0);
  std::vector<bool> ended(kStreams + 1, false);
  for (const std::string& body : *bodies) {
    const auto json = nlohmann::json::parse(body);
    const auto& payload = json["payload"];
    const auto stream = payload["stream_id"].get<std::uint64_t>();
    ASSERT_GE(stream, 1u);
    ASSERT_LE(stream, static_cast<std::uint64_t>(kStreams));
    ASSERT_FALSE(ended[stream]);
    if (json["kind"] == "net-stream-eof") {
      EXPECT_EQ(payload["next_seq"].get<std::uint64_t>(), kChunks);
      ended[stream] = true;
    } else {
      EXPECT_EQ(payload["seq"].get<std::uint64_t>(), next[stream]++);
    }
  }
  for (int s = 1; s <= kStreams; ++s) EXPECT_TRUE(ended[s]) << s;
}

// Every writer is given a frame larger than its pipe takes at once, so that all of them wait for
// their readers at the same time; then one thread reads every pipe to its end.
TEST(SubscriberTest, ThousandsOfSubscribersShareTheWriterPool) {
  constexpr int kSubscribers = 2000;
  // The writers wait until every frame is queued, which may take longer than the stall bound on
  // a slow build; letting go is not what this test is about.
  SubscriberWriter::set_stall_bound_for_testing(std::chrono::minutes(10));
  // Pipes of one page (some the writers enlarge), frames of about three.
  const std::vector<std::uint8_t> chunk(9'000, 0x42);
  std::vector<int> read_fds;
  std::vector<SubscriberWriter> writers;
  for (int i = 0; i < kSubscribers; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_GT(::fcntl(fds[0], F_SETPIPE_SZ, 4096), 0);
    read_fds.push_back(fds[0]);
    writers.push_back(SubscriberWriter::over_fd(fds[1]));
  }
  std::atomic<int> failed{0};
  for (int i = 0; i < kSubscribers; ++i) {
    const auto id = static_cast<std::uint64_t>(i);
    ASSERT_TRUE(writers[i]
                    .queue_stream_data(id, 0, chunk, [&failed](bool ok) { failed += ok ? 0 : 1; })
                    .has_value());
    ASSERT_TRUE(writers[i].queue_frame(NetStreamEof::into_envelope(id, 1)).has_value());
  }
  int most_threads = testing::threads_named("zor-subscriber");
  writers.clear();  // each writer ends once its frames are written

  // Reads what a pipe holds; true once it reached its end (all written, the writer closed it).
  std::vector<char> buffer(1 << 16);
  auto read_out = [&buffer](int fd, std::string& into) {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) return n == 0;
      into.append(buffer.data(), static_cast<std::size_t>(n));
    }
  };
  std::vector<std::string> got(kSubscribers);
  std::vector<pollfd> open;
  std::vector<std::size_t> owner;
  for (std::size_t i = 0; i < read_fds.size(); ++i) {
    open.push_back(pollfd{.fd = read_fds[i], .events = POLLIN, .revents = 0});
    owner.push_back(i);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_GE(::poll(open.data(), open.size(), 1000), 0);
    most_threads = std::max(most_threads, testing::threads_named("zor-subscriber"));
    std::size_t kept = 0;
    for (std::size_t k = 0; k < open.size(); ++k) {
      if (open[k].revents != 0 && read_out(open[k].fd, got[owner[k]])) continue;
      open[kept] = open[k];
      owner[kept++] = owner[k];
    }
    open.resize(kept);
    owner.resize(kept);
  }
  EXPECT_TRUE(open.empty()) << open.size() << " writers never ended";
  EXPECT_LE(most_threads, kWriterThreads);
  EXPECT_EQ(failed.load(), 0);
  for (int i = 0; i < kSubscribers; ++i) {
    const auto id = static_cast<std::uint64_t>(i);
    const std::string expected =
        frame_of(NetStreamData::into_envelope(id, 0, chunk).to_json().dump()) +
        frame_of(NetStreamEof::into_envelope(id, 1).to_json().dump());
    ASSERT_TRUE(got[i] == expected)
        << "subscriber " << i << ": " << got[i].size() << " bytes of " << expected.size();
    ::close(read_fds[i]);
  }
  SubscriberWriter::set_stall_bound_for_testing(kSubscriberStallBound);
}

}  // namespace
}  // namespace zor::daemon
