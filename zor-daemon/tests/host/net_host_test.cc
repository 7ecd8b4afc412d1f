#include "zor/daemon/host/net_host.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "pair_host/pairing_responder.h"
#include "support/capture.h"
#include "support/raw_peer.h"
#include "zor/daemon/host/net_host_shared.h"
#include "zor/daemon/subscriber/msg.h"
#include "zor/daemon/subscriber/subscriber.h"
#include "zor/net/pairing/ceremony.h"
#include "zor/net/pairing/frame_io.h"
#include "zor/testkit/scripted_joiner.h"
#include "zor/testkit/test_joiner.h"

namespace zor::daemon {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::RawPeer;
using testing::threads_named;

constexpr const char* kWorker = "zor-broker-net";

std::unique_ptr<NetHost> start_host(std::optional<SubnetsProvider> subnets = std::nullopt) {
  NetHostConfig config;
  config.subnets = std::move(subnets);
  auto host = NetHost::start(std::move(config));
  if (!host) ADD_FAILURE() << "start: " << host.error();
  return host ? std::move(*host) : nullptr;
}

struct Event {
  std::uint64_t seq;
  std::string kind;
  std::uint64_t conn_id;
  std::string remote;
  friend bool operator==(const Event&, const Event&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << "{" << e.seq << " " << e.kind << " " << e.conn_id << " " << e.remote << "}";
  }
};

std::vector<Event> events_of(const NetHost& host) {
  std::lock_guard lock(host.shared().events_mutex);
  std::vector<Event> events;
  for (const NetPresenceEvent& e : host.shared().events.history()) {
    events.push_back({e.seq, e.kind, e.conn_id, e.remote_id_hex});
  }
  return events;
}

std::string id_of(const NetHost& host) { return host.addr().id.to_hex(); }

// A joined thread can still be listed under /proc for a moment after join returns, so "no
// worker left" is awaited. Each test runs in a process of its own: no other host is alive.
bool no_worker_left() {
  return eventually([] { return threads_named(kWorker) == 0; });
}

TEST(NetHostTest, StartsEmptyWithItsOwnIdentityAndTwoWorkers) {
  ASSERT_TRUE(no_worker_left());
  NetHostConfig config;
  const std::string own_hex = config.secret_key.public_key().to_hex();
  auto host = NetHost::start(std::move(config));
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(threads_named(kWorker), 2);
  EXPECT_EQ((*host)->live_connection_count(), 0u);
  EXPECT_TRUE((*host)->proven_subnets(1).empty());
  EXPECT_EQ((*host)->dial_timeout(), 10s);
  EXPECT_EQ((*host)->addr().id.to_hex(), own_hex);
  host->reset();
  EXPECT_TRUE(no_worker_left());
}

TEST(NetHostTest, DialsWithoutProvidersRegisterOnBothSidesAndCloseWithEvents) {
  auto a = start_host();
  auto b = start_host();
  ASSERT_TRUE(a && b);
  auto first = a->dial(b->addr());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->conn_id, 1u);
  EXPECT_EQ(first->remote_id_hex, id_of(*b));
  ASSERT_TRUE(eventually([&] { return b->live_connection_count() == 1; }));

  // Identifiers count per host, whichever side dialled.
  auto second = b->dial(a->addr());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->conn_id, 2u);
  ASSERT_TRUE(eventually([&] { return a->live_connection_count() == 2; }));
  EXPECT_TRUE(a->proven_subnets(1).empty());
  EXPECT_TRUE(b->proven_subnets(2).empty());

  const std::string b_id = id_of(*b);
  b.reset();  // the peer goes away: its connections close
  ASSERT_TRUE(eventually([&] { return a->live_connection_count() == 0; }));
  ASSERT_TRUE(eventually([&] { return events_of(*a).size() == 4; }));
  std::vector<Event> events = events_of(*a);
  EXPECT_EQ(events[0], (Event{0, "connected", 1, b_id}));
  EXPECT_EQ(events[1], (Event{1, "connected", 2, b_id}));
  std::vector<Event> closes{events[2], events[3]};
  std::ranges::sort(closes, {}, &Event::conn_id);
  EXPECT_EQ(closes[0], (Event{closes[0].seq, "disconnected", 1, b_id}));
  EXPECT_EQ(closes[1], (Event{closes[1].seq, "disconnected", 2, b_id}));
  EXPECT_TRUE(a->proven_subnets(1).empty());
}

asio::awaitable<quic::Result<quic::Connection>> connect_to(RawPeer& peer, net::AddressRecord to,
                                                           std::string alpn) {
  co_return co_await peer.endpoint().connect(net::peer_address_of(to), std::move(alpn));
}

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

std::shared_ptr<StreamHandle> stream_of(const NetHost& host, std::uint64_t id) {
  std::lock_guard lock(host.shared().streams_mutex);
  auto it = host.shared().streams.find(id);
  return it == host.shared().streams.end() ? nullptr : it->second;
}

bool stream_ended(const StreamHandle& stream) {
  std::lock_guard lock(stream.entry->mutex);
  return stream.entry->entry.ended();
}

std::vector<std::uint8_t> history_bytes(const StreamHandle& stream, std::size_t* largest) {
  std::lock_guard lock(stream.entry->mutex);
  std::vector<std::uint8_t> all;
  std::uint64_t expected_seq = 0;
  for (const auto& [seq, chunk] : stream.entry->entry.history()) {
    EXPECT_EQ(seq, expected_seq++);
    *largest = std::max(*largest, chunk.size());
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
  return all;
}

// A mesh connection from `peer` to `host` with one stream open that carries `head`; the
// connection and the stream's sending half stay with the caller.
struct OpenStream {
  std::optional<quic::Connection> conn;
  std::optional<quic::SendStream> send;
};

OpenStream open_stream_to(RawPeer& peer, const NetHost& host,
                          const std::vector<std::uint8_t>& head) {
  OpenStream out;
  auto opened = peer.run([&]() -> asio::awaitable<bool> {
    auto c = co_await connect_to(peer, host.addr(), "zor-core/net/0");
    if (!c) co_return false;
    auto s = co_await c->open_bi();
    if (!s || !co_await s->send.write_all(head)) co_return false;
    out.conn = *c;
    out.send.emplace(std::move(s->send));
    co_return true;
  }());
  EXPECT_TRUE(opened.value_or(false));
  return out;
}

TEST(NetHostTest, PeerStreamIsRecordedInOrderAndFramedToASubscriber) {
  auto host = start_host();
  ASSERT_TRUE(host);
  RawPeer peer;
  const auto head = pattern(1000);
  const auto tail = pattern(300'000);
  testing::PipeDrain drain;
  const int subscriber_fd = drain.take_write_end();

  OpenStream opened = open_stream_to(peer, *host, head);
  auto& send = opened.send;
  ASSERT_TRUE(opened.conn && send);
  ASSERT_TRUE(eventually([&] { return stream_of(*host, 1) != nullptr; }));
  auto stream = stream_of(*host, 1);
  EXPECT_EQ(stream->conn_id, 1u);
  EXPECT_FALSE(stream->locally_opened);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(stream->entry->mutex);
    return stream->entry->entry.next_seq() > 0;
  }));
  {
    std::lock_guard lock(stream->entry->mutex);
    stream->entry->entry.attach_subscriber(SubscriberWriter::over_fd(subscriber_fd));
  }
  auto finished = peer.run([&]() -> asio::awaitable<bool> {
    for (std::size_t at = 0; at < tail.size(); at += 70'000) {
      const std::size_t n = std::min<std::size_t>(70'000, tail.size() - at);
      if (!co_await send->write_all(std::span(tail).subspan(at, n))) co_return false;
    }
    send->finish();
    co_return true;
  }());
  ASSERT_TRUE(finished.value_or(false));
  ASSERT_TRUE(eventually([&] { return stream_ended(*stream); }));

  std::size_t largest = 0;
  std::vector<std::uint8_t> expected = head;
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(history_bytes(*stream, &largest), expected);
  EXPECT_LE(largest, 65536u);

  // The subscriber saw the chunks from the one after attaching, then the end, byte-exact.
  std::uint64_t chunks;
  std::deque<StreamEntry::Chunk> history;
  {
    std::lock_guard lock(stream->entry->mutex);
    chunks = stream->entry->entry.next_seq();
    history = stream->entry->entry.history();
  }
  stream.reset();
  host.reset();  // releases the stream entry and with it the subscriber's end of the pipe
  auto frames = testing::split_frames(drain.finish());
  ASSERT_TRUE(frames.has_value());
  ASSERT_FALSE(frames->empty());
  const std::uint64_t first_framed =
      store::Json::parse(frames->front())["payload"]["seq"].get<std::uint64_t>();
  ASSERT_GE(first_framed, 1u);  // the head arrived before the subscriber
  for (std::size_t i = 0; i + 1 < frames->size(); ++i) {
    const auto& [seq, chunk] = history.at(first_framed + i);
    EXPECT_EQ((*frames)[i], NetStreamData::into_envelope(1, seq, chunk).to_json().dump());
  }
  EXPECT_EQ(frames->back(),
            "{\"protocol_version\":1,\"kind\":\"net-stream-eof\",\"payload\":{\"stream_id\":1,"
            "\"next_seq\":" +
                std::to_string(chunks) + "}}");
  EXPECT_EQ(frames->size(), chunks - first_framed + 1);
}

TEST(NetHostTest, StreamResetMidwayEndsLikeAFinishedOne) {
  auto host = start_host();
  ASSERT_TRUE(host);
  RawPeer peer;
  auto reset = peer.run([&]() -> asio::awaitable<bool> {
    auto c = co_await connect_to(peer, host->addr(), "zor-core/net/0");
    if (!c) co_return false;
    auto s = co_await c->open_bi();
    if (!s || !co_await s->send.write_all(pattern(5000))) co_return false;
    // A reset that overtakes the stream's first bytes never reaches the host, so wait until
    // the host has the stream.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && stream_of(*host, 1) == nullptr; ++i) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    s->send.reset(7);
    asio::steady_timer linger(co_await asio::this_coro::executor, 200ms);
    co_await linger.async_wait(asio::use_awaitable);  // keeps the connection while the reset goes
    co_return true;
  }());
  ASSERT_TRUE(reset.value_or(false));
  ASSERT_TRUE(eventually([&] {
    auto stream = stream_of(*host, 1);
    return stream && stream_ended(*stream);
  }));
}

TEST(NetHostTest, DialToAPeerThatNeverAnswersTheExchangeTimesOut) {
  auto provider = share_callable<SubnetsProvider>([] {
    return std::vector<SubnetMembership>{{"home", Bytes(20, 1), std::nullopt, 1}};
  });
  auto host = start_host(provider);
  ASSERT_TRUE(host);
  host->set_exchange_timeout_for_testing(1s);
  RawPeer silent;  // accepts the connection, then says nothing
  std::optional<quic::Connection> held;
  std::thread acceptor([&] {
    auto accepted = silent.run([&]() -> asio::awaitable<bool> {
      auto c = co_await silent.endpoint().accept();
      if (c) held = *c;
      co_return c.has_value();
    }());
    EXPECT_TRUE(accepted.value_or(false));
  });
  auto dialled = host->dial(silent.addr());
  acceptor.join();
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().message,
            "broker QUIC op exceeded the 1s bound (peer unresponsive) — failing as an ordinary "
            "per-peer error");
  EXPECT_EQ(host->live_connection_count(), 0u);
  EXPECT_TRUE(events_of(*host).empty());
}

TEST(NetHostTest, FailedStartReportsTheBindAndLeavesNoWorker) {
  RawPeer squatter;
  const std::uint16_t taken = squatter.endpoint().local_endpoints().front().port();
  NetHostConfig config;
  config.bind = net::BindMode::Port(taken);
  auto host = NetHost::start(std::move(config));
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().kind, HostError::Kind::kOther);
  EXPECT_TRUE(host.error().message.starts_with("endpoint bind failed: ")) << host.error();
  EXPECT_TRUE(no_worker_left());
}

TEST(NetHostTest, PairingConnectionsAreNeverRegistered) {
  auto host = start_host();
  ASSERT_TRUE(host);
  RawPeer joiner(std::vector<std::string>{});
  // Once the Abort for a subnet the host does not hold is back, the pairing responder has the
  // connection.
  auto answered = joiner.run([&]() -> asio::awaitable<bool> {
    auto c = co_await connect_to(joiner, host->addr(), "zor-core/pair/0");
    if (!c) co_return false;
    auto s = co_await c->open_bi();
    if (!s) co_return false;
    const proto::Bytes hello = testkit::frame_of(testkit::encode_hello("not-held", 0));
    auto wrote = co_await s->send.write_all(hello);
    if (!wrote) co_return false;
    auto reply = co_await net::pairing::read_pair_frame(s->recv);
    co_return reply.has_value();
  }());
  EXPECT_TRUE(answered.value_or(false));
  EXPECT_EQ(host->live_connection_count(), 0u);
  EXPECT_TRUE(events_of(*host).empty());
}

TEST(NetHostTest, DestroyingAHostWithOpenConnectionsReportsNoDisconnect) {
  auto a = start_host();
  auto b = start_host();
  ASSERT_TRUE(a && b);
  testing::PipeDrain drain;
  {
    std::lock_guard lock(a->shared().events_mutex);
    a->shared().events.attach_subscriber(SubscriberWriter::over_fd(drain.take_write_end()));
  }
  ASSERT_TRUE(a->dial(b->addr()));
  ASSERT_TRUE(b->dial(a->addr()));
  ASSERT_TRUE(eventually([&] { return a->live_connection_count() == 2; }));
  a.reset();  // with both connections open
  b.reset();
  EXPECT_TRUE(no_worker_left());
  auto frames = testing::split_frames(drain.finish());
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 2u);
  for (const std::string& body : *frames) {
    EXPECT_EQ(store::Json::parse(body)["payload"]["kind"], "connected");
  }
}

// A stream cut off by the host's own destruction has not ended: no end frame, `ended` stays
// false. The peer still learns at once that the host went away.
TEST(NetHostTest, DestroyingAHostLeavesItsOpenStreamsUnended) {
  auto host = start_host();
  ASSERT_TRUE(host);
  RawPeer peer;
  testing::PipeDrain drain;
  OpenStream opened = open_stream_to(peer, *host, pattern(2000));
  auto& conn = opened.conn;
  ASSERT_TRUE(conn && opened.send);
  ASSERT_TRUE(eventually([&] {
    auto stream = stream_of(*host, 1);
    if (!stream) return false;
    std::lock_guard lock(stream->entry->mutex);
    return stream->entry->entry.next_seq() > 0;
  }));
  auto stream = stream_of(*host, 1);
  {
    std::lock_guard lock(stream->entry->mutex);
    stream->entry->entry.attach_subscriber(SubscriberWriter::over_fd(drain.take_write_end()));
  }
  host.reset();

  EXPECT_FALSE(stream_ended(*stream));
  stream.reset();  // the last holder of the subscriber: its pipe end closes
  auto frames = testing::split_frames(drain.finish());
  ASSERT_TRUE(frames.has_value());
  EXPECT_TRUE(frames->empty()) << frames->size() << " frames, the first: " << frames->front();
  auto closed = peer.run(
      [&]() -> asio::awaitable<bool> { co_return (co_await conn->closed()).has_value(); }(),
      std::chrono::seconds(5));
  EXPECT_TRUE(closed.has_value()) << "the peer did not see the close";
}

// A joiner that connects and never sends its Hello holds the one ceremony slot only for the
// Hello's time limit: then its connection is closed and the next joiner is served.
TEST(NetHostTest, SilentPairingConnectionFreesTheSlotAfterTheHelloLimit) {
  internal::set_hello_limit_for_testing(std::chrono::seconds(2));
  auto host = start_host();
  ASSERT_TRUE(host);
  RawPeer silent(std::vector<std::string>{});
  std::optional<quic::Connection> silent_conn;
  auto connected = silent.run([&]() -> asio::awaitable<bool> {
    auto c = co_await connect_to(silent, host->addr(), "zor-core/pair/0");
    if (c) silent_conn = *c;
    co_return c.has_value();
  }());
  ASSERT_TRUE(connected.value_or(false));

  // The slot is taken while the silent joiner is within its limit...
  RawPeer joiner(std::vector<std::string>{});
  auto ask = [&]() -> asio::awaitable<std::optional<std::uint64_t>> {
    auto c = co_await connect_to(joiner, host->addr(), "zor-core/pair/0");
    // The responder may close before the joiner's side of the handshake is done.
    if (!c && c.error().message().ends_with("closed by peer: code 1, reason \"pairing busy\"")) {
      co_return 1;
    }
    if (!c) co_return std::nullopt;
    // An answer means the responder took this joiner; a close with code 1 that it was busy (the
    // close may come before the stream is even open).
    if (auto s = co_await c->open_bi()) {
      const proto::Bytes hello = testkit::frame_of(testkit::encode_hello("not-held", 0));
      if (co_await s->send.write_all(hello)) {
        if (co_await net::pairing::read_pair_frame(s->recv)) co_return 0;
      }
    }
    auto closed = co_await c->closed();
    co_return closed ? std::optional<std::uint64_t>(closed->code) : std::nullopt;
  };
  EXPECT_EQ(joiner.run(ask()).value_or(std::nullopt), std::optional<std::uint64_t>(1));

  // ...and free once the host has closed the silent one.
  auto closed = silent.run(
      [&]() -> asio::awaitable<bool> { co_return (co_await silent_conn->closed()).has_value(); }(),
      std::chrono::seconds(10));
  EXPECT_TRUE(closed.value_or(false));
  // The slot is given back just after the close goes out.
  EXPECT_TRUE(eventually(
      [&] { return joiner.run(ask()).value_or(std::nullopt) == std::optional<std::uint64_t>(0); }));
  internal::set_hello_limit_for_testing(net::pairing::kHelloLimit);
}

}  // namespace
}  // namespace zor::daemon
