// A peer that streams far past the byte bound of a host's stream histories: what the host
// counts stays within the bound, ended streams give up their chunks first, numbering holds.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "support/raw_peer.h"
#include "zor/daemon/host/net_host.h"
#include "zor/daemon/host/net_host_shared.h"

namespace zor::daemon {
namespace {

using testing::eventually;
using testing::RawPeer;

constexpr std::size_t kBound = 1 << 20;

struct Seen {
  std::uint64_t next_seq = 0;
  std::uint64_t first_seq = 0;
  std::size_t bytes = 0;
  std::size_t held = 0;
  bool ended = false;
  bool numbered = true;  // the kept chunks are the newest ones, numbered without a gap
};

Seen seen(const NetHost& host, std::uint64_t id) {
  const std::shared_ptr<StreamHandle> stream = host.shared().find_stream(id);
  if (!stream) return {};
  std::lock_guard lock(stream->entry->mutex);
  const StreamEntry& entry = stream->entry->entry;
  Seen out{entry.next_seq(), entry.next_seq(), 0, entry.held_bytes(), entry.ended(), true};
  if (!entry.history().empty()) out.first_seq = entry.history().front().first;
  std::uint64_t expect = out.first_seq;
  for (const auto& [seq, chunk] : entry.history()) {
    out.numbered &= seq == expect++;
    out.bytes += chunk.size();
  }
  out.numbered &= expect == entry.next_seq();
  return out;
}

std::size_t held_by_entries(const NetHost& host) {
  std::size_t held = 0;
  std::lock_guard lock(host.shared().streams_mutex);
  for (const auto& [id, stream] : host.shared().streams) {
    std::lock_guard entry_lock(stream->entry->mutex);
    held += stream->entry->entry.held_bytes();
  }
  return held;
}

class StreamHistoryBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = NetHost::start({});
    ASSERT_TRUE(started) << started.error();
    host_ = std::move(*started);
    host_->shared().history_budget->set_limit_for_testing(kBound);
    auto connected = peer_.run([&]() -> asio::awaitable<bool> {
      auto c =
          co_await peer_.endpoint().connect(net::peer_address_of(host_->addr()), "zor-core/net/0");
      if (c) conn_ = *c;
      co_return c.has_value();
    }());
    ASSERT_TRUE(connected.value_or(false));
  }

  // Opens a stream and writes `size` bytes; finishes it when asked, else keeps it open.
  void stream(std::size_t size, bool finish) {
    auto written = peer_.run([&]() -> asio::awaitable<bool> {
      auto s = co_await conn_->open_bi();
      if (!s) co_return false;
      if (!co_await s->send.write_all(std::vector<std::uint8_t>(size, 0x42))) co_return false;
      if (finish) s->send.finish();
      open_.push_back(std::move(s->send));
      co_return true;
    }());
    ASSERT_TRUE(written.value_or(false));
  }

  // Opens `count` streams and finishes each at once, without a byte.
  void empty_streams(std::size_t count) {
    auto opened = peer_.run([&]() -> asio::awaitable<bool> {
      for (std::size_t i = 0; i < count; ++i) {
        auto s = co_await conn_->open_bi();
        if (!s) co_return false;
        s->send.finish();
      }
      co_return true;
    }());
    ASSERT_TRUE(opened.value_or(false));
  }

  // Writes `size` more bytes on the stream kept open at `open_index`.
  void write_more(std::size_t open_index, std::size_t size) {
    auto written = peer_.run([&]() -> asio::awaitable<bool> {
      co_return co_await open_[open_index].write_all(std::vector<std::uint8_t>(size, 0x43));
    }());
    ASSERT_TRUE(written.value_or(false));
  }

  HistoryBudget& budget() { return *host_->shared().history_budget; }

  std::unique_ptr<NetHost> host_;
  RawPeer peer_;
  std::optional<quic::Connection> conn_;
  std::vector<quic::SendStream> open_;
};

TEST_F(StreamHistoryBoundTest, EndedStreamsGiveUpTheirChunksFirst) {
  stream(600'000, true);
  ASSERT_TRUE(eventually([&] { return seen(*host_, 1).ended; }));
  EXPECT_EQ(seen(*host_, 1).bytes, 600'000u);

  stream(600'000, false);
  ASSERT_TRUE(eventually([&] { return seen(*host_, 2).bytes == 600'000; }))
      << seen(*host_, 2).bytes << " bytes kept of the live stream";
  const Seen ended = seen(*host_, 1);
  const Seen live = seen(*host_, 2);
  EXPECT_LT(ended.bytes, 600'000u);
  EXPECT_GT(ended.first_seq, 0u);
  EXPECT_TRUE(ended.numbered);
  EXPECT_EQ(live.first_seq, 0u);
  EXPECT_TRUE(live.numbered);
  EXPECT_LE(budget().held(), kBound);
  EXPECT_EQ(budget().held(), held_by_entries(*host_));
}

TEST_F(StreamHistoryBoundTest, LiveStreamsFarPastTheBoundStayWithinIt) {
  stream(900'000, false);
  stream(3'000'000, true);
  ASSERT_TRUE(eventually([&] { return seen(*host_, 2).ended; }));
  stream(2'000'000, true);
  ASSERT_TRUE(eventually([&] { return seen(*host_, 3).ended; }));
  EXPECT_LE(budget().held(), kBound);
  for (std::uint64_t id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(seen(*host_, id).numbered);
  }
  EXPECT_EQ(budget().held(), held_by_entries(*host_));
  // Ended streams go first: the older finished one was emptied while the newer came in.
  EXPECT_EQ(seen(*host_, 2).bytes, 0u);
  EXPECT_GT(seen(*host_, 3).bytes, 0u);
}

TEST_F(StreamHistoryBoundTest, EndedStreamEntriesGoOldestFirstAndTheLiveStreamKeepsItsChunks) {
  // Far more ended empty streams than the entries' share of the bound allows: their overhead
  // alone would fill the whole bound.
  constexpr std::uint64_t kEnded = 2 * kBound / kStreamEntryOverhead;
  stream(100'000, false);  // stream 1, live throughout
  empty_streams(kEnded);   // streams 2 to kEnded + 1
  const std::uint64_t last = kEnded + 1;
  ASSERT_TRUE(eventually([&] { return seen(*host_, last).ended; }));
  write_more(0, 200'000);
  ASSERT_TRUE(eventually([&] { return seen(*host_, 1).bytes == 300'000; }))
      << seen(*host_, 1).bytes << " bytes kept of the live stream";

  const Seen live = seen(*host_, 1);
  EXPECT_EQ(live.first_seq, 0u);
  EXPECT_TRUE(live.numbered);
  EXPECT_FALSE(live.ended);

  // What is left of the ended streams is the newest of them, without a gap.
  std::vector<std::uint64_t> kept;
  {
    std::lock_guard lock(host_->shared().streams_mutex);
    for (const auto& [id, handle] : host_->shared().streams) kept.push_back(id);
  }
  ASSERT_GE(kept.size(), 2u);
  EXPECT_EQ(kept.front(), 1u);
  EXPECT_EQ(kept.back(), last);
  EXPECT_EQ(kept.back() - kept[1] + 1, kept.size() - 1) << "the kept ended streams have a gap";
  EXPECT_LE(kept.size() * kStreamEntryOverhead, kBound / kStreamEntryShare + kStreamEntryOverhead);
  EXPECT_LE(budget().held(), kBound);
  EXPECT_EQ(budget().held(), held_by_entries(*host_));

  // A dropped stream is not found, like one never opened; its identifier is not given again.
  EXPECT_EQ(host_->shared().find_stream(2), nullptr);
  EXPECT_NE(host_->shared().find_stream(last), nullptr);
  stream(10, true);
  ASSERT_TRUE(eventually([&] { return seen(*host_, last + 1).ended; }));
  EXPECT_EQ(host_->shared().find_stream(2), nullptr);
}

// What the records of ended streams really take, all told (the host's and the peer's side of the
// same process), against the share of the bound the README promises them. The heap is measured
// with mallinfo2, which a sanitizer's allocator leaves at zero.
TEST_F(StreamHistoryBoundTest, EndedStreamRecordsTakeNoMoreThanTheirShare) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the heap is the sanitizer's, which mallinfo2 does not see";
#endif
  constexpr std::size_t kShare = kBound / kStreamEntryShare;
  // Twice as many as the share holds at the cost charged per record.
  constexpr std::uint64_t kEnded = 2 * kShare / kStreamEntryOverhead;
  // Whatever else a few thousand streams leave on the heap (table nodes, the connection's
  // buffers, allocator slack).
  constexpr std::size_t kSlack = 256 << 10;
  // The connection's and the pool's first allocations happen before the baseline.
  stream(10, true);
  ASSERT_TRUE(eventually([&] { return seen(*host_, 1).ended; }));
  const std::size_t before = mallinfo2().uordblks;
  empty_streams(kEnded);
  const std::uint64_t last = kEnded + 1;
  ASSERT_TRUE(eventually([&] { return seen(*host_, last).ended; }));
  std::size_t grown = 0;
  // The QUIC layer lets go of a stream once the peer has acknowledged its end.
  const bool within = eventually(
      [&] {
        const std::size_t now = mallinfo2().uordblks;
        grown = now > before ? now - before : 0;
        return grown <= kShare + kSlack;
      },
      std::chrono::seconds(30));
  std::size_t kept = 0;
  {
    std::lock_guard lock(host_->shared().streams_mutex);
    kept = host_->shared().streams.size();
  }
  EXPECT_TRUE(within) << grown << " bytes for " << kept << " records, " << grown / kept
                      << " each; charged " << kStreamEntryOverhead;
}

}  // namespace
}  // namespace zor::daemon
