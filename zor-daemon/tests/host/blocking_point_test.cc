// Application code that blocks on one connection holds that connection only: while it is held,
// another peer dials the host, the host dials out, and another of its streams keeps flowing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostile/hostile_peer.h"
#include "hostile/member_host.h"
#include "support/capture.h"
#include "support/raw_peer.h"
#include "zor/daemon/host/net_host_shared.h"
#include "zor/daemon/subscriber/subscriber.h"

namespace zor::daemon {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Blocks the first call after arm() until release(), so that exactly one connection's callable
// is held; other calls go straight through.
class Latch {
 public:
  void arm() { armed_.store(true); }
  void hold_if_armed() {
    if (!armed_.exchange(false)) return;
    entered_.set_value();
    // Bounded, so that a host whose test failed still comes down.
    released_.wait_for(30s);
  }
  bool wait_entered() { return entered_future_.wait_for(10s) == std::future_status::ready; }
  void release() {
    if (!released_set_.exchange(true)) release_.set_value();
  }
  ~Latch() { release(); }

 private:
  std::atomic<bool> armed_{false};
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_set_{false};
};

enum class Point { kSubnets, kRevocation, kRosterProvider, kRosterSink, kSeedAdopter, kSubscriber };

// A host holding "home" whose callable at `point` goes through the latch.
std::unique_ptr<NetHost> start_blockable_host(Point point, const std::shared_ptr<Latch>& latch) {
  auto hold = [latch, point](Point here) {
    if (here == point) latch->hold_if_armed();
  };
  NetHostConfig config;
  config.subnets = share_callable<SubnetsProvider>([hold] {
    hold(Point::kSubnets);
    return home_membership();
  });
  auto started = NetHost::start(std::move(config));
  if (!started) {
    ADD_FAILURE() << "start: " << started.error();
    return nullptr;
  }
  HandlerBundle handlers;
  handlers.roster_provider =
      share_callable<RosterProvider>([hold](const StringSet&, const store::Json&) {
        hold(Point::kRosterProvider);
        return RosterSnapshot{};
      });
  handlers.roster_sink =
      share_callable<RosterSink>([hold](RosterSnapshot) { hold(Point::kRosterSink); });
  handlers.is_revoked =
      share_callable<RevokedCheck>([hold](const std::string&, const std::string&) {
        hold(Point::kRevocation);
        return RevocationVerdict::NotRevoked;
      });
  handlers.adopt_seed = share_callable<SeedAdopter>(
      [hold](const std::string&, const Bytes&, std::uint64_t) { hold(Point::kSeedAdopter); });
  (*started)->set_handlers(std::move(handlers));
  return std::move(*started);
}

// The bytes the host holds of its streams on `conn_id`, and of those the chunks numbered.
std::size_t stream_bytes(const NetHost& host, std::uint64_t conn_id) {
  std::vector<std::shared_ptr<StreamHandle>> streams;
  {
    std::lock_guard lock(host.shared().streams_mutex);
    for (const auto& [id, stream] : host.shared().streams) {
      if (stream->conn_id == conn_id) streams.push_back(stream);
    }
  }
  std::size_t bytes = 0;
  for (const auto& stream : streams) {
    std::lock_guard lock(stream->entry->mutex);
    for (const auto& [seq, chunk] : stream->entry->entry.history()) bytes += chunk.size();
  }
  return bytes;
}

std::shared_ptr<StreamHandle> newest_stream(const NetHost& host) {
  std::lock_guard lock(host.shared().streams_mutex);
  return host.shared().streams.empty() ? nullptr : host.shared().streams.rbegin()->second;
}

asio::awaitable<bool> write_on_new_stream(quic::Connection conn, Bytes bytes,
                                          std::shared_ptr<std::optional<quic::SendStream>> keep) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return false;
  auto written = co_await stream->send.write_all(bytes);
  *keep = std::move(stream->send);
  co_return written.has_value();
}

struct Case {
  const char* name;
  Point point;
};

TEST(BlockingPointTest, ABlockedConnectionHoldsNothingElse) {
  const Case cases[] = {
      {"subnets provider", Point::kSubnets},       {"revocation check", Point::kRevocation},
      {"roster provider", Point::kRosterProvider}, {"roster sink", Point::kRosterSink},
      {"seed adopter", Point::kSeedAdopter},       {"subscriber nobody reads", Point::kSubscriber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto latch = std::make_shared<Latch>();
    auto host = start_blockable_host(c.point, latch);
    ASSERT_TRUE(host);

    // A registered member whose streams show whether the host still moves data.
    HostilePeer streamer;
    auto played = streamer.dial(host->addr(), after(kExchangeMessages, Ending::kFinish));
    std::optional<PeerEnd> streaming = wait_for(played);
    ASSERT_TRUE(streaming && streaming->played);
    ASSERT_TRUE(
        eventually([&] { return registered_conn_id(*host, streamer.id_hex()).has_value(); }));
    const std::uint64_t streaming_id = *registered_conn_id(*host, streamer.id_hex());

    // The blocker: a callable held on one accepted connection, or a subscriber that never reads
    // attached to one stream while 300 KB arrive on it.
    HostilePeer blocked;
    std::optional<std::future<PeerEnd>> blocked_play;
    std::optional<UnreadPipe> unread;
    auto keep_blocked_stream = std::make_shared<std::optional<quic::SendStream>>();
    if (c.point == Point::kSubscriber) {
      unread.emplace();
      auto first = streamer.spawn(
          write_on_new_stream(*streaming->conn, Bytes(1000, 1), keep_blocked_stream));
      ASSERT_TRUE(wait_for(first).value_or(false));
      ASSERT_TRUE(eventually([&] { return stream_bytes(*host, streaming_id) == 1000; }));
      auto stream = newest_stream(*host);
      {
        std::lock_guard lock(stream->entry->mutex);
        stream->entry->entry.attach_subscriber(SubscriberWriter::over_fd(unread->take_write_end()));
      }
      auto rest = streamer.spawn(
          [](std::shared_ptr<std::optional<quic::SendStream>> send) -> asio::awaitable<bool> {
            co_return (co_await (*send)->write_all(Bytes(300'000, 2))).has_value();
          }(keep_blocked_stream));
      // The subscriber's pipe fills with the first frames; the rest waits at the peer.
      ASSERT_TRUE(eventually([&] { return stream_bytes(*host, streaming_id) > 1000; }));
    } else {
      latch->arm();
      blocked_play = blocked.dial(host->addr(), after(kExchangeMessages, Ending::kFinish));
      ASSERT_TRUE(latch->wait_entered());
    }

    // Another peer dials the host.
    MemberHost dialler = start_member_host(Bundle::kNone);
    ASSERT_TRUE(dialler.host);
    auto in = dialler.host->dial(host->addr());
    EXPECT_TRUE(in) << in.error();

    // The host dials out.
    MemberHost dialled = start_member_host(Bundle::kNone);
    ASSERT_TRUE(dialled.host);
    auto out = host->dial(dialled.host->addr());
    EXPECT_TRUE(out) << out.error();

    // Another stream keeps flowing.
    const std::size_t before = stream_bytes(*host, streaming_id);
    auto keep_flowing = std::make_shared<std::optional<quic::SendStream>>();
    auto flowing =
        streamer.spawn(write_on_new_stream(*streaming->conn, Bytes(200'000, 3), keep_flowing));
    EXPECT_TRUE(wait_for(flowing, 15s).value_or(false));
    EXPECT_TRUE(eventually([&] { return stream_bytes(*host, streaming_id) >= before + 200'000; }))
        << stream_bytes(*host, streaming_id) - before << " bytes of 200000 arrived";

    latch->release();
    if (blocked_play) {
      auto end = wait_for(*blocked_play);
      EXPECT_TRUE(end && end->played);
    }
  }
}

// Fifty peers dial one host at once. Each peer's subnets provider, called once its handshake
// with the host is through, waits at a fifty-party barrier: it opens only if the host has
// accepted all fifty connections while none of their exchanges could go on.
TEST(BlockingPointTest, FiftyPeersDialOneHostAtOnce) {
  constexpr int kPeers = 50;
  MemberHost target = start_member_host(Bundle::kRecording);
  ASSERT_TRUE(target.host);

  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0;
  auto barrier = [&]() {
    std::unique_lock lock(mutex);
    ++arrived;
    all_in.notify_all();
    return all_in.wait_for(lock, 20s, [&] { return arrived >= kPeers; });
  };
  std::atomic<int> barrier_broken{0};

  std::vector<std::unique_ptr<NetHost>> peers;
  for (int i = 0; i < kPeers; ++i) {
    NetHostConfig config;
    config.subnets = share_callable<SubnetsProvider>([&] {
      if (!barrier()) barrier_broken.fetch_add(1);
      return home_membership();
    });
    auto peer = NetHost::start(std::move(config));
    ASSERT_TRUE(peer) << peer.error();
    peers.push_back(std::move(*peer));
  }
  std::vector<std::optional<std::expected<DialOutcome, HostError>>> results(kPeers);
  {
    std::vector<std::thread> dials;
    for (int i = 0; i < kPeers; ++i) {
      dials.emplace_back([&, i] { results[i] = peers[i]->dial(target.host->addr()); });
    }
    for (auto& dial : dials) dial.join();
  }
  EXPECT_EQ(barrier_broken.load(), 0);
  for (int i = 0; i < kPeers; ++i) {
    ASSERT_TRUE(results[i].has_value());
    EXPECT_TRUE(*results[i]) << "peer " << i << ": " << results[i]->error();
  }
  EXPECT_TRUE(eventually([&] { return target.host->live_connection_count() == kPeers; }));
  EXPECT_EQ(target.recording->sunk_count(), 0);  // the peers have no bundle: no roster moved
}

}  // namespace
}  // namespace zor::daemon
