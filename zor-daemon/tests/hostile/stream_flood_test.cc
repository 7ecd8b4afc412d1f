// A registered peer that opens 200 streams at once: twice the streams a connection may have
// open, so the second hundred waits for the credit the first hundred give back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hostile/rows.h"
#include "support/raw_peer.h"
#include "zor/daemon/host/net_host_shared.h"

namespace zor::daemon {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr std::size_t kStreams = 200;

Bytes payload_of(std::size_t index) {
  const std::string head = "stream " + std::to_string(index) + ":";
  Bytes bytes(head.begin(), head.end());
  for (std::size_t i = 0; i < 3000; ++i) bytes.push_back(static_cast<std::uint8_t>(index * 31 + i));
  return bytes;
}

// Opens a stream, writes `bytes`, finishes and lets go of both halves, as a client that expects
// no answer would.
asio::awaitable<bool> send_on_new_stream(quic::Connection conn, Bytes bytes) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return false;
  auto written = co_await stream->send.write_all(bytes);
  if (!written) co_return false;
  stream->send.finish();
  co_return true;
}

// Opens a stream, writes `bytes` and waits for an answer, holding the stream open until the
// connection goes; true if an answer came. The host never writes on a peer's stream.
asio::awaitable<bool> hold_new_stream(quic::Connection conn, Bytes bytes) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return false;
  auto written = co_await stream->send.write_all(bytes);
  if (!written) co_return false;
  auto answer = co_await stream->recv.read_some(1);
  co_return answer.has_value() && !answer->empty();
}

std::vector<std::shared_ptr<StreamHandle>> streams_of(const NetHost& host, std::uint64_t conn_id) {
  std::lock_guard lock(host.shared().streams_mutex);
  std::vector<std::shared_ptr<StreamHandle>> streams;
  for (const auto& [id, stream] : host.shared().streams) {
    if (stream->conn_id == conn_id) streams.push_back(stream);
  }
  return streams;
}

std::size_t ended_streams(const NetHost& host, std::uint64_t conn_id) {
  std::size_t ended = 0;
  for (const auto& stream : streams_of(host, conn_id)) {
    std::lock_guard lock(stream->entry->mutex);
    if (stream->entry->entry.ended()) ++ended;
  }
  return ended;
}

class StreamFloodTest : public ::testing::Test {
 protected:
  // The peer proves "home" and is registered.
  void SetUp() override {
    ASSERT_TRUE(target_.host);
    auto played = peer_.dial(target_.host->addr(), after(kExchangeMessages, Ending::kFinish));
    end_ = wait_for(played);
    ASSERT_TRUE(end_ && end_->played);
    NetHost& host = *target_.host;
    ASSERT_TRUE(eventually([&] { return registered_conn_id(host, peer_.id_hex()).has_value(); }));
    conn_id_ = *registered_conn_id(host, peer_.id_hex());
  }

  HostilePeer peer_;
  MemberHost target_ = start_member_host(Bundle::kRecording);
  std::optional<PeerEnd> end_;
  std::uint64_t conn_id_ = 0;
};

TEST_F(StreamFloodTest, TwoHundredStreamsAtOnceOnARegisteredConnection) {
  NetHost& host = *target_.host;
  std::vector<std::future<bool>> sent;
  std::multiset<Bytes> expected;
  for (std::size_t i = 0; i < kStreams; ++i) {
    expected.insert(payload_of(i));
    sent.push_back(peer_.spawn(send_on_new_stream(*end_->conn, payload_of(i))));
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(wait_for(sent[i]).value_or(false)) << "stream " << i;
  }
  ASSERT_TRUE(eventually([&] { return ended_streams(host, conn_id_) == kStreams; }, 30s))
      << ended_streams(host, conn_id_) << " streams ended";

  // Each stream's history is exactly what the peer wrote on one of them.
  std::multiset<Bytes> received;
  for (const auto& stream : streams_of(host, conn_id_)) {
    std::lock_guard lock(stream->entry->mutex);
    Bytes bytes;
    for (const auto& [seq, chunk] : stream->entry->entry.history()) {
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    }
    received.insert(std::move(bytes));
  }
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);

  EXPECT_EQ(host.live_connection_count(), 1u);
  expect_serves_honest_peer(host, 1);
  end_.reset();
  EXPECT_TRUE(eventually([&] { return host.live_connection_count() == 0; }));
}

// Streams held open take the connection's whole stream allowance; the rest wait at the peer.
// Then the host goes away with a hundred pumps waiting on their streams.
TEST_F(StreamFloodTest, HostGoesAwayWhileTwoHundredStreamsAreHeldOpen) {
  NetHost& host = *target_.host;
  std::vector<std::future<bool>> held;
  for (std::size_t i = 0; i < kStreams; ++i) {
    held.push_back(peer_.spawn(hold_new_stream(*end_->conn, payload_of(i))));
  }
  ASSERT_TRUE(eventually([&] { return streams_of(host, conn_id_).size() == kStreams / 2; }, 30s))
      << streams_of(host, conn_id_).size() << " streams registered";
  expect_serves_honest_peer(host, 1);
  EXPECT_EQ(streams_of(host, conn_id_).size(), kStreams / 2);
  EXPECT_EQ(ended_streams(host, conn_id_), 0u);

  target_.host.reset();
  // Every stream of the peer ends with the connection, the ones still waiting to open too.
  for (auto& stream : held) EXPECT_EQ(wait_for(stream), std::optional<bool>(false));
  expect_closed_by_host(*end_);
}

}  // namespace
}  // namespace zor::daemon
