// Peers that connect and then say nothing, at each point of the seed-proof exchange: the host
// bounds the exchange on both roads, and serves others meanwhile.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostile/rows.h"
#include "support/raw_peer.h"

namespace zor::daemon {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr const char* kTimeOut2s =
    "broker QUIC op exceeded the 2s bound (peer unresponsive) — failing as an ordinary per-peer "
    "error";

struct Silence {
  const char* name;
  Script script;
};

// Where a dialling peer falls silent; the host has a bundle, so it waits for the roster and the
// seed push too.
const Silence kDiallingSilences[] = {
    {"opens no stream", after(0)},
    {"stops inside its hello", after(0, HalfOfNext{})},
    {"says nothing after the host's hello", after(2)},
    {"sends no roster", after(4)},
    {"sends no seed push", after(6)},
};

TEST(SilentPeerTest, AcceptingHostDropsSilentPeersAtItsBound) {
  MemberHost target = start_member_host(Bundle::kRecording);
  ASSERT_TRUE(target.host);
  NetHost& host = *target.host;
  host.set_exchange_timeout_for_testing(2s);
  // All at once: none of them holds up another.
  std::vector<std::unique_ptr<HostilePeer>> peers;
  std::vector<std::future<PeerEnd>> played;
  for (const Silence& silence : kDiallingSilences) {
    peers.push_back(std::make_unique<HostilePeer>());
    played.push_back(peers.back()->dial(host.addr(), silence.script));
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(kDiallingSilences[i].name);
    std::optional<PeerEnd> end = wait_for(played[i]);
    ASSERT_TRUE(end && end->played) << "the peer did not get to its silence";
    expect_closed_by_host(*end);
    EXPECT_EQ(presence_events(host, "connected", peers[i]->id_hex()), 0);
  }
  EXPECT_EQ(host.live_connection_count(), 0u);
  expect_serves_honest_peer(host, 0);
}

TEST(SilentPeerTest, HostServesOthersWhileSilentPeersHoldTheirExchangeOpen) {
  MemberHost target = start_member_host(Bundle::kRecording);
  ASSERT_TRUE(target.host);
  target.host->set_exchange_timeout_for_testing(1h);
  HostilePeer peer;
  std::vector<std::future<PeerEnd>> played;
  for (int i = 0; i < 20; ++i) {
    const Silence& silence = kDiallingSilences[i % std::size(kDiallingSilences)];
    played.push_back(peer.dial(target.host->addr(), silence.script));
  }
  std::vector<PeerEnd> ends;
  for (auto& future : played) {
    std::optional<PeerEnd> end = wait_for(future);
    ASSERT_TRUE(end && end->played);
    ends.push_back(std::move(*end));
  }
  expect_serves_honest_peer(*target.host, 0);
  EXPECT_EQ(presence_events(*target.host, "connected", peer.id_hex()), 0);

  // Destroying the host cuts the twenty exchanges off where they wait, and closes their
  // connections.
  target.host.reset();
  for (const PeerEnd& end : ends) expect_closed_by_host(end);
}

// Where an accepting peer falls silent while the host dials it.
const Silence kAcceptingSilences[] = {
    {"never takes the stream", after(0)}, {"reads the hello and answers nothing", after(1)},
    {"sends no proofs", after(3)},        {"sends no roster", after(5)},
    {"sends no seed push", after(7)},
};

TEST(SilentPeerTest, DialToASilentPeerFailsWithTheTimeOut) {
  MemberHost target = start_member_host(Bundle::kRecording);
  ASSERT_TRUE(target.host);
  NetHost& host = *target.host;
  host.set_exchange_timeout_for_testing(2s);
  {
    SCOPED_TRACE("a UDP socket that never answers");
    asio::io_context unrun;
    asio::ip::udp::socket sink(unrun, {asio::ip::address_v4::loopback(), 0});
    net::AddressRecord nobody{proto::NodeKey::generate().public_key(),
                              {net::TransportAddr::Ip(sink.local_endpoint())}};
    auto dialled = host.dial(nobody);
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error().message, kTimeOut2s);
  }
  for (const Silence& silence : kAcceptingSilences) {
    SCOPED_TRACE(silence.name);
    HostilePeer peer;
    auto played = peer.accept(silence.script);
    auto dialled = host.dial(peer.addr());
    std::optional<PeerEnd> end = wait_for(played);
    ASSERT_TRUE(end && end->played) << "the peer did not get to its silence";
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error().kind, HostError::Kind::kOther);
    EXPECT_EQ(dialled.error().message, kTimeOut2s);
    expect_closed_by_host(*end);
    EXPECT_EQ(presence_events(host, "connected", peer.id_hex()), 0);
  }
  EXPECT_EQ(host.live_connection_count(), 0u);
  host.set_exchange_timeout_for_testing(10s);
  expect_serves_honest_peer(host, 0);
}

}  // namespace
}  // namespace zor::daemon
