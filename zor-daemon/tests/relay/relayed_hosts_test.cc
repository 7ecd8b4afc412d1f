// Two network hosts on networks with no route to each other (namespaces A and B), both reaching
// a third (R) where the real zor-relay program runs with a CA and certificate made for the test:
// they dial each other through the relay, by full record or by identifier alone, go direct once
// a route exists, and follow the relay through a restart and a stop.
#include <gtest/gtest.h>

#include "hostile/hostile_peer.h"
#include "support/net_namespace.h"
#include "zor/daemon/host/net_host.h"
#include "zor/daemon/host/net_host_shared.h"
#include "zor/net/endpoint.h"
#include "zor/testkit/co_assert.h"
#include "zor/testkit/io_runner.h"
#include "zor/testkit/relay_process.h"
#include "zor/testkit/temp_dir.h"
#include "zor/testkit/test_pki.h"

namespace zor::daemon {
namespace {

using net::testing::NetNamespace;
using net::testing::run_ip;
using testkit::RelayProcess;

// The relay's address, on R's loopback; A and B route to it through their own link to R, and R
// forwards nothing between them.
constexpr const char* kRelayIp = "10.77.0.1";
constexpr const char* kRelayListen = "10.77.0.1:4433";
const std::string kRelayUrl = "https://10.77.0.1:4433";

std::unique_ptr<RelayProcess> start_relay(const NetNamespace& ns, const testkit::TestPki& pki) {
  auto inside = ns.enter();
  auto relay = RelayProcess::start(ZOR_RELAY_PROGRAM, {"--listen", kRelayListen, "--cert",
                                                       pki.cert_file, "--key", pki.key_file});
  if (!relay) {
    ADD_FAILURE() << relay.error();
    return nullptr;
  }
  return std::move(*relay);
}

bool lists_relay(const NetHost& host, bool listed) {
  const bool has = host.addr().addrs.contains(net::TransportAddr::Relay(kRelayUrl));
  return has == listed;
}

// Bounded wait on a condition; the relay's back-off after a restart is a few seconds at most.
template <typename F>
bool within(std::chrono::seconds limit, F done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

net::AddressRecord path_record(const NetHost& host, std::uint64_t conn_id) {
  std::lock_guard lock(host.shared().conns_mutex);
  return net::remote_endpoint_addr(host.shared().conns.at(conn_id).conn);
}

class RelayedHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* ns : {&a_, &b_, &r_}) {
      auto made = NetNamespace::create();
      if (!made) GTEST_SKIP() << "no network namespaces here: " << made.error();
      *ns = std::move(*made);
    }
    const std::string a = a_->name(), b = b_->name(), r = r_->name();
    const std::vector<std::vector<std::string>> commands = {
        {"-n", a, "link", "add", "zra", "type", "veth", "peer", "name", "zar", "netns", r},
        {"-n", b, "link", "add", "zrb", "type", "veth", "peer", "name", "zbr", "netns", r},
        {"-n", a, "addr", "add", "10.77.1.1/24", "dev", "zra"},
        {"-n", r, "addr", "add", "10.77.1.2/24", "dev", "zar"},
        {"-n", b, "addr", "add", "10.77.2.1/24", "dev", "zrb"},
        {"-n", r, "addr", "add", "10.77.2.2/24", "dev", "zbr"},
        {"-n", r, "addr", "add", std::string(kRelayIp) + "/32", "dev", "lo"},
        {"-n", a, "link", "set", "zra", "up"},
        {"-n", r, "link", "set", "zar", "up"},
        {"-n", b, "link", "set", "zrb", "up"},
        {"-n", r, "link", "set", "zbr", "up"},
        {"-n", a, "route", "add", std::string(kRelayIp) + "/32", "via", "10.77.1.2"},
        {"-n", b, "route", "add", std::string(kRelayIp) + "/32", "via", "10.77.2.2"},
    };
    for (const auto& command : commands) {
      ASSERT_TRUE(run_ip(command)) << "ip command failed: " << command[2] << " " << command[3];
    }
    auto pki = testkit::make_test_pki(dir_.path(), {kRelayIp});
    ASSERT_TRUE(pki.has_value()) << pki.error();
    pki_ = *pki;
    if (direct_route_) {
      for (const auto& command : std::vector<std::vector<std::string>>{
               {"-n", a, "link", "add", "zab", "type", "veth", "peer", "name", "zba", "netns", b},
               {"-n", a, "addr", "add", "10.77.3.1/24", "dev", "zab"},
               {"-n", b, "addr", "add", "10.77.3.2/24", "dev", "zba"},
               {"-n", a, "link", "set", "zab", "up"},
               {"-n", b, "link", "set", "zba", "up"}}) {
        ASSERT_TRUE(run_ip(command)) << "ip command failed: " << command[2] << " " << command[3];
      }
    }
    relay_ = start_relay(*r_, pki_);
    ASSERT_TRUE(relay_);
    map_ = std::make_shared<const net::RelayMap>(
        net::RelayMap{{net::RelayMapEntry{kRelayUrl, pki_.ca_file}}});
    host_a_ = start_host(*a_);
    host_b_ = start_host(*b_);
    ASSERT_TRUE(host_a_ && host_b_);
    ASSERT_TRUE(within(std::chrono::seconds(15),
                       [&] { return lists_relay(*host_a_, true) && lists_relay(*host_b_, true); }));
  }

  void TearDown() override {
    host_a_.reset();
    host_b_.reset();
    relay_.reset();
  }

  std::unique_ptr<NetHost> start_host(const NetNamespace& ns) {
    auto inside = ns.enter();
    NetHostConfig config;
    config.relay_mode = net::RelayMode::Custom(map_);
    config.subnets = share_callable<SubnetsProvider>([] { return testing::home_membership(); });
    config.bind = net::BindMode::Default();
    auto host = NetHost::start(std::move(config));
    if (!host) ADD_FAILURE() << "start: " << host.error();
    return host ? std::move(*host) : nullptr;
  }

  // A link between A and B as well, made before the hosts start (so it carries packets by the
  // time they dial).
  bool direct_route_ = false;
  testkit::TempDir dir_;
  testkit::TestPki pki_;
  std::unique_ptr<NetNamespace> a_, b_, r_;
  std::unique_ptr<RelayProcess> relay_;
  std::shared_ptr<const net::RelayMap> map_;
  std::unique_ptr<NetHost> host_a_, host_b_;
};

TEST_F(RelayedHostsTest, HostsWithoutARouteProveThroughTheRelayAndCarryAStream) {
  // The record lists the relay before the IP addresses (interface addresses of the caller's
  // namespace, here B's), and those do not reach B from A.
  const net::AddressRecord b_record = [&] {
    auto inside = b_->enter();
    return host_b_->addr();
  }();
  ASSERT_FALSE(b_record.addrs.empty());
  EXPECT_EQ(*b_record.addrs.begin(), net::TransportAddr::Relay(kRelayUrl));
  auto dialled = host_a_->dial(b_record);
  ASSERT_TRUE(dialled) << dialled.error();
  EXPECT_EQ(host_a_->proven_subnets(dialled->conn_id), StringSet{testing::kHome});
  EXPECT_EQ(path_record(*host_a_, dialled->conn_id).addrs,
            std::set<net::TransportAddr>{net::TransportAddr::Relay(kRelayUrl)});

  // Several MiB on a stream of the relayed connection arrive at B intact, in order.
  std::vector<std::uint8_t> payload(3 << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
  quic::Connection conn = [&] {
    std::lock_guard lock(host_a_->shared().conns_mutex);
    return host_a_->shared().conns.at(dialled->conn_id).conn;
  }();
  testkit::IoRunner runner;
  // Kept until B has read it all: dropping the receiving half early would stop B's side.
  std::optional<quic::BiStream> kept;
  runner.run([&]() -> asio::awaitable<void> {
    auto s = co_await conn.open_bi();
    CO_ASSERT(s.has_value());
    auto written = co_await s->send.write_all(payload);
    CO_ASSERT(written.has_value());
    s->send.finish();
    kept.emplace(std::move(*s));
  });
  std::shared_ptr<StreamHandle> stream;
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
    std::lock_guard lock(host_b_->shared().streams_mutex);
    for (const auto& [id, handle] : host_b_->shared().streams) {
      std::lock_guard entry_lock(handle->entry->mutex);
      if (handle->entry->entry.ended()) stream = handle;
    }
    return stream != nullptr;
  }));
  std::vector<std::uint8_t> received;
  {
    std::lock_guard lock(stream->entry->mutex);
    for (const auto& [seq, chunk] : stream->entry->entry.history()) {
      received.insert(received.end(), chunk.begin(), chunk.end());
    }
  }
  EXPECT_TRUE(received == payload) << received.size() << " bytes of " << payload.size();
  kept.reset();

  // By identifier alone: through the relay both hosts share.
  auto by_id = host_b_->dial(net::AddressRecord{host_a_->addr().id, {}});
  ASSERT_TRUE(by_id) << by_id.error();
  EXPECT_EQ(path_record(*host_b_, by_id->conn_id).addrs,
            std::set<net::TransportAddr>{net::TransportAddr::Relay(kRelayUrl)});
}

class RelayedHostsWithRouteTest : public RelayedHostsTest {
 protected:
  void SetUp() override {
    direct_route_ = true;
    RelayedHostsTest::SetUp();
  }
};

TEST_F(RelayedHostsWithRouteTest, ADirectRouteIsPreferred) {
  // The relay and the address on the shared link: the head start is that attempt's alone.
  // Interface addresses are those of the caller's namespace.
  const net::AddressRecord full = [&] {
    auto inside = b_->enter();
    return host_b_->addr();
  }();
  net::AddressRecord b_record{full.id, {}};
  for (const auto& addr : full.addrs) {
    if (addr.kind() != net::TransportAddr::Kind::kIp ||
        addr.ip().address().to_string() == "10.77.3.2") {
      b_record.addrs.insert(addr);
    }
  }
  ASSERT_EQ(b_record.addrs.size(), 2u);
  auto dialled = host_a_->dial(b_record);
  ASSERT_TRUE(dialled) << dialled.error();
  const auto path = path_record(*host_a_, dialled->conn_id).addrs;
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path.begin()->kind(), net::TransportAddr::Kind::kIp);
  EXPECT_EQ(path.begin()->ip().address().to_string(), "10.77.3.2");
}

TEST_F(RelayedHostsTest, LinksComeBackAfterARestartAndAStoppedRelayFailsTheDial) {
  EXPECT_EQ(relay_->stop(), 0);
  ASSERT_TRUE(within(std::chrono::seconds(15), [&] { return lists_relay(*host_a_, false); }));
  relay_ = start_relay(*r_, pki_);
  ASSERT_TRUE(relay_);
  ASSERT_TRUE(within(std::chrono::seconds(20),
                     [&] { return lists_relay(*host_a_, true) && lists_relay(*host_b_, true); }));
  auto again = host_a_->dial(net::AddressRecord{host_b_->addr().id, {}});
  ASSERT_TRUE(again) << again.error();

  EXPECT_EQ(relay_->stop(), 0);
  ASSERT_TRUE(within(std::chrono::seconds(15), [&] { return lists_relay(*host_b_, false); }));
  // The relay's own reason, not the dial's time-out.
  auto failed = host_b_->dial(net::AddressRecord{host_a_->addr().id, {}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("connect failed: handshake failed: relay " +
                                                     kRelayUrl + ": "))
      << failed.error().to_string();
}

}  // namespace
}  // namespace zor::daemon
