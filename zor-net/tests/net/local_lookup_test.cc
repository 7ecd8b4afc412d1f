// The endpoint's local-network lookup over real multicast: endpoints in two network namespaces
// joined by a veth pair find each other by identifier alone (skipped where namespaces cannot be
// made).
#include <gtest/gtest.h>

#include <future>

#include "mdns/mdns_service.h"
#include "mdns/multicast_socket.h"
#include "support/net_namespace.h"
#include "zor/net/endpoint.h"
#include "zor/testkit/co_assert.h"
#include "zor/testkit/io_runner.h"

namespace zor::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using testing::NamespacePair;
using testing::NetNamespace;
using testkit::IoRunner;

proto::NodeKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> secret;
  secret.fill(fill);
  return proto::NodeKey::from_secret_bytes(secret);
}

// An endpoint bound on its own runner, both living in one network namespace.
struct Node {
  std::unique_ptr<IoRunner> runner;
  std::shared_ptr<quic::Endpoint> endpoint;

  ~Node() {
    endpoint.reset();
    runner.reset();
  }
};

std::unique_ptr<Node> bind_node(const NetNamespace& ns, std::uint8_t fill, bool no_local_lookup,
                                BindMode mode = BindMode::Port(0)) {
  auto inside = ns.enter();
  if (!inside.entered()) return nullptr;
  auto node = std::make_unique<Node>();
  node->runner = std::make_unique<IoRunner>();  // its threads live in `ns`
  auto ep = bind_endpoint(node->runner->executor(), key_of(fill), RelayMode::Disabled(),
                          no_local_lookup, {std::string(kNetProtocol)}, mode);
  if (!ep) {
    ADD_FAILURE() << ep.error().to_string();
    return nullptr;
  }
  node->endpoint = std::move(*ep);
  return node;
}

AddressRecord by_id_only(std::uint8_t fill) { return AddressRecord{key_of(fill).public_key(), {}}; }

TEST(LocalLookupTest, ConnectsByIdentifierAloneOverEachFamily) {
  struct Case {
    const char* name;
    NamespacePair::Options options;
  };
  const Case cases[] = {
      {"IPv4 and IPv6", {true, true}},
      {"IPv4 only", {true, false}},
      {"IPv6 only", {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = NamespacePair::create(c.options);
    if (!pair) GTEST_SKIP() << pair.error();
    auto a = bind_node((*pair)->side(0), 1, false);
    auto b = bind_node((*pair)->side(1), 2, false);
    ASSERT_TRUE(a && b);
    // A wildcard-bound endpoint reads its addresses from the interfaces of the caller's namespace.
    auto record_in = [&](int side, const quic::Endpoint& ep) {
      auto inside = (*pair)->side(side).enter();
      return endpoint_addr(ep);
    };
    const AddressRecord a_record = record_in(0, *a->endpoint);
    const AddressRecord b_record = record_in(1, *b->endpoint);

    b->runner->run([&]() -> asio::awaitable<void> {
      auto conn = co_await connect_net(b->endpoint, by_id_only(1));
      if (!conn) {
        ADD_FAILURE() << conn.error().to_string();
        co_return;
      }
      EXPECT_EQ(conn->remote_key(), key_of(1).public_key().to_bytes());
      // Reached at an address of the veth link in a family it carries.
      const AddressRecord remote = remote_endpoint_addr(*conn);
      CO_ASSERT(remote.addrs.size() == 1u);
      const auto& reached = remote.addrs.begin()->ip();
      const bool v6 = !c.options.ipv4;
      EXPECT_EQ(reached.address(), NamespacePair::address(0, v6));
      EXPECT_TRUE(a_record.addrs.contains(TransportAddr::Ip(reached)));
    });
    // What was found is only used to connect: the endpoints' own records stay as they were.
    EXPECT_EQ(record_in(0, *a->endpoint), a_record);
    EXPECT_EQ(record_in(1, *b->endpoint), b_record);
  }
}

TEST(LocalLookupTest, EndpointWithoutLocalLookupIsNotFound) {
  auto pair = NamespacePair::create({});
  if (!pair) GTEST_SKIP() << pair.error();
  auto hidden = bind_node((*pair)->side(0), 1, true);
  auto seeker = bind_node((*pair)->side(1), 2, false);
  ASSERT_TRUE(hidden && seeker);
  seeker->runner->run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_net(seeker->endpoint, by_id_only(1));
    CO_ASSERT(!conn.has_value());
    EXPECT_EQ(conn.error().kind(), EndpointError::Kind::kConnect);
    EXPECT_EQ(conn.error().to_string(),
              "connect failed: no usable address: the peer has no usable address and the lookup "
              "found none");
  });
}

TEST(LocalLookupTest, ClosedEndpointSaysGoodbye) {
  auto pair = NamespacePair::create({});
  if (!pair) GTEST_SKIP() << pair.error();
  const quic::PublicKeyBytes id = key_of(1).public_key().to_bytes();
  std::promise<void> seen, gone;
  std::atomic<int> step{0};

  // A bare listener on side 1 that notes the endpoint's record coming and going.
  mdns::MdnsOptions options;
  options.timing.query_schedule = {0ms};
  options.timing.give_up_after = 100ms;
  options.on_cache_change = [&](const quic::PublicKeyBytes& key, bool present) {
    if (key != id) return;
    if (present && step.load() == 0) {
      step = 1;
      seen.set_value();
    } else if (!present && step.load() == 1) {
      step = 2;
      gone.set_value();
    }
  };
  // Declared after the promises, so its threads end before they go.
  std::unique_ptr<IoRunner> listener_runner;
  std::shared_ptr<mdns::MdnsService> listener;
  {
    auto inside = (*pair)->side(1).enter();
    ASSERT_TRUE(inside.entered());
    listener_runner = std::make_unique<IoRunner>();
    listener =
        mdns::MdnsService::start(listener_runner->executor(), key_of(2).public_key().to_bytes(),
                                 {udp::endpoint(asio::ip::address_v4::any(), 9)}, options);
  }
  ASSERT_TRUE(listener);

  auto node = bind_node((*pair)->side(0), 1, false);
  ASSERT_TRUE(node);
  ASSERT_EQ(seen.get_future().wait_for(30s), std::future_status::ready);
  node->endpoint.reset();  // the last handle: the endpoint closes
  ASSERT_EQ(gone.get_future().wait_for(30s), std::future_status::ready);

  listener_runner->run([&]() -> asio::awaitable<void> {
    auto found = co_await listener->lookup(id);
    EXPECT_TRUE(found.empty());
  });
  listener->close();
}

TEST(LocalLookupTest, WithoutMulticastTheEndpointBindsWithoutLookup) {
  // A namespace whose only interface is loopback: a wildcard bind has no link to announce on.
  auto ns = NetNamespace::create();
  if (!ns) GTEST_SKIP() << ns.error();
  auto node = bind_node(**ns, 1, false);
  ASSERT_TRUE(node);
  node->runner->run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_net(node->endpoint, by_id_only(2));
    CO_ASSERT(!conn.has_value());
    // No lookup was asked.
    EXPECT_EQ(conn.error().to_string(),
              "connect failed: no usable address: the peer has no address");
  });
}

TEST(LocalLookupTest, WithoutLocalLookupNothingListensOnTheMulticastPort) {
  auto pair = NamespacePair::create({});
  if (!pair) GTEST_SKIP() << pair.error();
  const auto& side = (*pair)->side(0);
  // A socket without address reuse binds port 5353 only while nobody else holds it.
  auto port_is_free = [&side] {
    auto inside = side.enter();
    asio::io_context io;
    udp::socket probe(io, udp::v4());
    std::error_code ec;
    probe.bind(udp::endpoint(asio::ip::address_v4::any(), mdns::kMdnsPort), ec);
    return !ec;
  };
  auto quiet = bind_node(side, 1, true);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(port_is_free());
  auto announcing = bind_node(side, 2, false);
  ASSERT_TRUE(announcing);
  EXPECT_FALSE(port_is_free());
}

TEST(LocalLookupTest, LoopbackEndpointsFindEachOtherOnTheLoopbackInterface) {
  auto ns = NetNamespace::create();
  if (!ns) GTEST_SKIP() << ns.error();
  auto a = bind_node(**ns, 1, false, BindMode::Loopback());
  auto b = bind_node(**ns, 2, false, BindMode::Loopback());
  ASSERT_TRUE(a && b);
  b->runner->run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_net(b->endpoint, by_id_only(1));
    if (!conn) {
      ADD_FAILURE() << conn.error().to_string();
      co_return;
    }
    EXPECT_EQ(conn->remote_key(), key_of(1).public_key().to_bytes());
  });
}

}  // namespace
}  // namespace zor::net
