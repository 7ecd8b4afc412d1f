// Subscribers that stop reading, on one connection beside a stream whose subscriber reads: the
// stalled writers are let go once the stall bound passes, the stream beside them gets all its
// data, and what the stalled writers held (descriptors, threads) comes back while their readers
// still hold their ends of the pipes, unread.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "history/stream_tasks.h"
#include "support/capture.h"
#include "support/raw_peer.h"
#include "zor/daemon/host/net_host.h"
#include "zor/daemon/host/net_host_shared.h"
#include "zor/daemon/subscriber/msg.h"
#include "zor/daemon/subscriber/subscriber.h"

namespace zor::daemon {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::RawPeer;
using Bytes = std::vector<std::uint8_t>;

// What each stalled stream is sent: more than its subscriber's pipe takes plus the stream's
// flow-control window (1 MiB), so that its pump waits with a full window for as long as its
// writer is kept.
constexpr std::size_t kStalledBytes = std::size_t{5} << 18;
constexpr std::size_t kFastBytes = std::size_t{2} << 20;
constexpr std::size_t kHead = 1000;
// Far longer than any wait below: a writer kept for this long is never let go within the test.
constexpr auto kNeverWithinTheTest = 10min;
constexpr auto kShortBound = 1s;
// Bounded waits for what the host does once the bound has passed; generous for loaded machines.
constexpr auto kWait = 60s;

enum class Then {
  kFastStreamFlows,  // a reading subscriber on another stream of the connection gets its data
  kReattach,         // a new subscriber on the first stalled stream gets the rest and the end
  kReleaseHost,      // every handle of the stalled writers goes with the host, writers stalled
};

struct Case {
  const char* name;
  int stalled;
  Then then;
};

std::shared_ptr<StreamHandle> stream_of(const NetHost& host, std::uint64_t id) {
  std::lock_guard lock(host.shared().streams_mutex);
  auto it = host.shared().streams.find(id);
  return it == host.shared().streams.end() ? nullptr : it->second;
}

bool has_chunks(const NetHost& host, std::uint64_t id) {
  auto stream = stream_of(host, id);
  if (!stream) return false;
  std::lock_guard lock(stream->entry->mutex);
  return stream->entry->entry.next_seq() > 0;
}

bool has_ended(const StreamHandle& stream) {
  std::lock_guard lock(stream.entry->mutex);
  return stream.entry->entry.ended();
}

void attach(const StreamHandle& stream, int fd) {
  std::lock_guard lock(stream.entry->mutex);
  stream.entry->entry.attach_subscriber(SubscriberWriter::over_fd(fd));
}

asio::awaitable<bool> write_and_finish(quic::SendStream send, std::size_t size) {
  const bool written = (co_await send.write_all(Bytes(size, 0x5a))).has_value();
  send.finish();
  co_return written;
}

// A peer with one mesh connection to the host, opening streams on it.
class StreamingPeer {
 public:
  explicit StreamingPeer(const NetHost& host) {
    auto connected = peer_.run([&]() -> asio::awaitable<bool> {
      auto c =
          co_await peer_.endpoint().connect(net::peer_address_of(host.addr()), "zor-core/net/0");
      if (c) conn_ = *c;
      co_return c.has_value();
    }());
    EXPECT_TRUE(connected.value_or(false));
  }

  // Opens a stream that carries kHead bytes at once; its sending half waits for write_rest.
  bool open() {
    auto opened = peer_.run([&]() -> asio::awaitable<bool> {
      auto s = co_await conn_->open_bi();
      if (!s || !co_await s->send.write_all(Bytes(kHead, 0x11))) co_return false;
      sends_.push_back(std::move(s->send));
      co_return true;
    }());
    return opened.value_or(false);
  }

  // Writes `size` more bytes on the `index`th stream opened, then finishes it, without waiting.
  void write_rest(std::size_t index, std::size_t size) {
    auto send = std::move(sends_.at(index));
    peer_.run([&]() -> asio::awaitable<bool> {
      asio::co_spawn(co_await asio::this_coro::executor, write_and_finish(std::move(*send), size),
                     asio::detached);
      co_return true;
    }());
  }

 private:
  RawPeer peer_;
  std::optional<quic::Connection> conn_;
  std::vector<std::optional<quic::SendStream>> sends_;
};

// The frames after the subscriber came are the stream's chunks from then on, in order and
// byte-exact, then its end.
void expect_framed_to_the_end(const StreamHandle& stream, std::uint64_t id, std::string bytes) {
  std::deque<StreamEntry::Chunk> history;
  std::uint64_t chunks = 0;
  {
    std::lock_guard lock(stream.entry->mutex);
    history = stream.entry->entry.history();
    chunks = stream.entry->entry.next_seq();
  }
  auto frames = testing::split_frames(bytes);
  ASSERT_TRUE(frames.has_value());
  ASSERT_GE(frames->size(), 2u);
  const auto first = nlohmann::json::parse(frames->front())["payload"]["seq"].get<std::uint64_t>();
  ASSERT_EQ(frames->size(), chunks - first + 1);
  ASSERT_EQ(history.front().first, 0u);
  for (std::size_t i = 0; i + 1 < frames->size(); ++i) {
    const auto& [seq, chunk] = history.at(first + i);
    ASSERT_EQ((*frames)[i], NetStreamData::into_envelope(id, seq, chunk).to_json().dump()) << i;
  }
  EXPECT_EQ(frames->back(), NetStreamEof::into_envelope(id, chunks).to_json().dump());
}

TEST(StalledSubscriberTest, StalledWritersAreLetGoAndGiveBackWhatTheyHeld) {
  const Case cases[] = {
      {"1 stalled", 1, Then::kFastStreamFlows},
      {"8 stalled", 8, Then::kFastStreamFlows},
      {"30 stalled", 30, Then::kFastStreamFlows},
      {"8 stalled, every handle released", 8, Then::kReleaseHost},
      {"a new subscriber on a stalled stream", 1, Then::kReattach},
  };
  // A future that a peer's work completes through starts the threads of Asio's system executor,
  // which stay for the life of the process: started here, before anything is counted.
  RawPeer().run([]() -> asio::awaitable<bool> { co_return true; }());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int descriptors_before = testing::open_descriptors();
    const int threads_before = testing::live_threads();
    // Writers must stay stalled until the row has set up what it checks.
    const bool stay_stalled = c.then != Then::kFastStreamFlows;
    SubscriberWriter::set_stall_bound_for_testing(stay_stalled ? kNeverWithinTheTest : kShortBound);
    std::vector<std::unique_ptr<testing::UnreadPipe>> unread;
    {
      auto started = NetHost::start({});
      ASSERT_TRUE(started) << started.error();
      std::unique_ptr<NetHost> host = std::move(*started);
      StreamingPeer peer(*host);

      for (int i = 0; i < c.stalled; ++i) {
        const std::uint64_t id = static_cast<std::uint64_t>(i) + 1;
        ASSERT_TRUE(peer.open());
        ASSERT_TRUE(eventually([&] { return has_chunks(*host, id); }, kWait));
        unread.push_back(std::make_unique<testing::UnreadPipe>());
        attach(*stream_of(*host, id), unread.back()->take_write_end());
        peer.write_rest(static_cast<std::size_t>(i), kStalledBytes);
      }
      if (stay_stalled) {
        // A writer is stalled once its pipe has no room left for a whole frame.
        for (const auto& pipe : unread) {
          ASSERT_TRUE(eventually(
              [&] { return pipe->waiting() + 2 * kStreamChunkMax >= pipe->capacity(); }, kWait));
        }
      }

      if (c.then == Then::kFastStreamFlows) {
        const std::uint64_t id = static_cast<std::uint64_t>(c.stalled) + 1;
        ASSERT_TRUE(peer.open());
        ASSERT_TRUE(eventually([&] { return has_chunks(*host, id); }, kWait));
        auto stream = stream_of(*host, id);
        testing::PipeDrain drain;
        attach(*stream, drain.take_write_end());
        peer.write_rest(static_cast<std::size_t>(c.stalled), kFastBytes);
        EXPECT_TRUE(eventually([&] { return has_ended(*stream); }, kWait));
        // The stalled writers were let go while the host lives.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (const auto& pipe : unread) EXPECT_TRUE(pipe->wait_writer_gone(deadline));
        {
          std::lock_guard lock(stream->entry->mutex);
          stream->entry->entry.attach_subscriber(
              SubscriberWriter::over_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
        }
        expect_framed_to_the_end(*stream, id, drain.finish());
      } else if (c.then == Then::kReattach) {
        auto stream = stream_of(*host, 1);
        testing::PipeDrain drain;
        attach(*stream, drain.take_write_end());
        // Its old writer, still stalled, has no say in what the new one gets.
        EXPECT_TRUE(eventually([&] { return has_ended(*stream); }, kWait));
        {
          std::lock_guard lock(stream->entry->mutex);
          stream->entry->entry.attach_subscriber(
              SubscriberWriter::over_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
        }
        expect_framed_to_the_end(*stream, 1, drain.finish());
      }
      // Writers released while stalled are let go within the bound.
      SubscriberWriter::set_stall_bound_for_testing(kShortBound);
      host.reset();
    }
    // Every stalled pipe is still open at its reading end and holds unread frames.
    const int still_held = static_cast<int>(unread.size());
    EXPECT_TRUE(eventually(
        [&] {
          return testing::open_descriptors() == descriptors_before + still_held &&
                 testing::live_threads() == threads_before;
        },
        kWait))
        << testing::open_descriptors() - descriptors_before - still_held << " descriptors and "
        << testing::live_threads() - threads_before << " threads more than before";
    unread.clear();
  }
  SubscriberWriter::set_stall_bound_for_testing(kSubscriberStallBound);
}

}  // namespace
}  // namespace zor::daemon
