/*
 * Runs real endpoints over loopback and wildcard sockets to check binding, address records,
 * connecting and accepting. Tests create a Runtime first and bind endpoints on its executor, so
 * the endpoints are released before its threads stop. Coroutine bodies go through Runtime::run,
 * which blocks the test thread until they end. A connection is made by passing one endpoint's
 * record to connect_net on another, and the records seen from both ends are then compared with the
 * known keys and sockets.
 */
#include "zor/net/endpoint.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <future>
#include <thread>

namespace zor::net {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// A runtime like a host's: one io_context, two threads.
class Runtime {
 public:
  // The work guard is in place before the threads start; without it io_.run() would return at once
  // for lack of work and the threads would end.
  Runtime() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    // Stopping makes run() return even when operations are still pending. The joins must come
    // before the members are destroyed, because the threads use io_ until they end.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `body` on a strand and waits for it, at most 30 s.
  void run(std::function<asio::awaitable<void>()> body) {
    // The promise is shared with the completion handler because the wait below can give up after
    // 30 s. A handler that runs later still finds a live promise.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::co_spawn(asio::make_strand(io_), std::move(body),
                   [done](std::exception_ptr) { done->set_value(); });
    if (finished.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "body still running";
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

proto::NodeKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> secret;
  secret.fill(fill);
  return proto::NodeKey::from_secret_bytes(secret);
}

// Returns null after recording the bind error, so callers must check the result before they use
// it. Different fill values give different identities. The true argument turns the local-network
// lookup off, which leaves the addresses in a record as the way to reach a peer.
std::shared_ptr<quic::Endpoint> bind_loopback(Runtime& rt, std::uint8_t fill,
                                              std::vector<std::string> protocols) {
  auto ep = bind_endpoint(rt.executor(), key_of(fill), RelayMode::Disabled(), true,
                          std::move(protocols), BindMode::Loopback());
  if (!ep) {
    ADD_FAILURE() << ep.error().to_string();
    return nullptr;
  }
  return *ep;
}

TEST(EndpointTest, TransportConfigIsSharedWithTheTwoSettings) {
  auto config = quic_transport_config();
  // Compares the handles and not the fields: a second call must give the same object.
  EXPECT_EQ(config, quic_transport_config());
  EXPECT_EQ(config->keep_alive_interval, 15s);
  EXPECT_EQ(config->max_idle_timeout, 60s);
  // The expected value comes from a default-constructed config, so this checks that the timeout is
  // left alone without repeating its number.
  EXPECT_EQ(config->handshake_timeout, quic::TransportConfig{}.handshake_timeout);
}

TEST(EndpointTest, LoopbackBindsExactlyBothLoopbackAddressesOnSystemPorts) {
  Runtime rt;
  auto first = bind_loopback(rt, 1, {"zor-core/net/0"});
  auto second = bind_loopback(rt, 2, {"zor-core/net/0"});
  ASSERT_TRUE(first && second);
  for (const auto* ep : {first.get(), second.get()}) {
    // The order matters as well as the content: IPv4 is at index 0 and IPv6 at index 1, and other
    // tests here index the list on that basis.
    auto local = ep->local_endpoints();
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(local[0].address(), asio::ip::address_v4::loopback());
    EXPECT_EQ(local[1].address(), asio::ip::address_v6::loopback());
    EXPECT_NE(local[0].port(), 0);
    EXPECT_NE(local[1].port(), 0);
    AddressRecord record = endpoint_addr(*ep);
    EXPECT_EQ(record.addrs,
              (std::set<TransportAddr>{TransportAddr::Ip(local[0]), TransportAddr::Ip(local[1])}));
  }
  // Both endpoints are alive on the same addresses, so for each family the system must have given
  // them different ports.
  EXPECT_NE(first->local_endpoints()[0].port(), second->local_endpoints()[0].port());
  EXPECT_NE(first->local_endpoints()[1].port(), second->local_endpoints()[1].port());

  const std::string hex = key_of(1).public_key().to_hex();
  EXPECT_EQ(endpoint_id_hex(*first), hex);
  EXPECT_EQ(endpoint_public_key(*first), key_of(1).public_key());
  EXPECT_EQ(endpoint_addr(*first).to_json()["id"], hex);
  // The record an owner builds from the key it keeps is the one decoded from the endpoint.
  EXPECT_EQ(endpoint_addr(*first, key_of(1).public_key()).to_json(),
            endpoint_addr(*first).to_json());
}

TEST(EndpointTest, PortAlreadyInUseFailsTheBind) {
  Runtime rt;
  // Port 0 lets the system pick a free port, which is then read back. The socket stays open
  // through the bind below, and that is what makes the bind fail.
  udp::socket taken(rt.executor(), udp::endpoint(asio::ip::address_v4::any(), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  auto ep = bind_endpoint(rt.executor(), key_of(1), RelayMode::Disabled(), true, {"zor-core/net/0"},
                          BindMode::Port(port));
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().kind(), EndpointError::Kind::kBind);
  const std::string text = ep.error().to_string();
  // Checks the fixed prefix and the system's message separately, which leaves the text between
  // them free.
  EXPECT_EQ(text.rfind("endpoint bind failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
}

TEST(EndpointTest, PortModeBindsBothWildcardsOnTheGivenPort) {
  Runtime rt;
  udp::socket probe(rt.executor(), udp::endpoint(asio::ip::address_v4::any(), 0));
  const std::uint16_t port = probe.local_endpoint().port();
  // The probe only finds a free port number. It has to be closed first, or the bind would fail
  // just as it does with a port in use.
  probe.close();
  auto ep = bind_endpoint(rt.executor(), key_of(1), RelayMode::Default(), true, {"zor-core/net/0"},
                          BindMode::Port(port));
  ASSERT_TRUE(ep) << ep.error().to_string();
  auto local = (*ep)->local_endpoints();
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0], udp::endpoint(asio::ip::address_v4::any(), port));
  EXPECT_EQ(local[1], udp::endpoint(asio::ip::address_v6::any(), port));
  // Peers get concrete addresses, never the wildcard.
  AddressRecord record = endpoint_addr(**ep);
  // A wildcard socket also receives on loopback, so the loopback address with the bound port must
  // be among those offered.
  EXPECT_TRUE(record.addrs.contains(
      TransportAddr::Ip(udp::endpoint(asio::ip::address_v4::loopback(), port))));
  for (const auto& addr : record.addrs) EXPECT_FALSE(addr.ip().address().is_unspecified());
}

TEST(EndpointTest, MalformedRelayMapEntriesFailTheBindNamingTheEntry) {
  Runtime rt;
  // error is a prefix of the full message. The credentials row ends after the file path and a
  // colon, because the reason that follows comes from opening the file and is not pinned here.
  struct Row {
    RelayMapEntry entry;
    const char* error;
  };
  const Row rows[] = {
      {{"ftp://relay.example"},
       "endpoint bind failed: relay map entry \"ftp://relay.example\": relay url: must begin with "
       "https://"},
      {{"https://relay.example:99999"},
       "endpoint bind failed: relay map entry \"https://relay.example:99999\": relay url: the port "
       "must be 1 to 65535"},
      {{"https://relay.example", "/nonexistent/ca.pem"},
       "endpoint bind failed: relay map entry \"https://relay.example\": relay credentials: "
       "/nonexistent/ca.pem: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry.url);
    // A good entry first: the bad one still fails the whole bind.
    auto map = std::make_shared<const RelayMap>(
        RelayMap{{RelayMapEntry{"https://good.example"}, row.entry}});
    auto ep = bind_endpoint(rt.executor(), key_of(1), RelayMode::Custom(map), true,
                            {"zor-core/net/0"}, BindMode::Loopback());
    ASSERT_FALSE(ep);
    EXPECT_TRUE(ep.error().to_string().starts_with(row.error)) << ep.error().to_string();
  }
}

TEST(EndpointTest, CopiesOfACustomRelayModeShareTheMap) {
  auto relays =
      std::make_shared<const RelayMap>(RelayMap{{RelayMapEntry{"https://relay.example/"}}});
  RelayMode mode = RelayMode::Custom(relays);
  RelayMode copy = mode;
  // Equal pointers show that copying the mode copies the handle and not the relay entries.
  EXPECT_EQ(copy.relay_map().get(), relays.get());
}

TEST(EndpointTest, ConnectNetAndAcceptLearnEachOthersRecords) {
  Runtime rt;
  // The acceptor offers two protocols and the dialer asks for one, so the protocol checked on the
  // accepted connection shows which was agreed.
  auto acceptor = bind_loopback(rt, 1, {"zor-core/net/0", "zor-core/pair/0"});
  auto dialer = bind_loopback(rt, 2, {"zor-core/net/0"});
  ASSERT_TRUE(acceptor && dialer);
  rt.run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_net(dialer, endpoint_addr(*acceptor));
    // error() may only be called when there is no value, hence the conditional in the message.
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().to_string());
    // Accepting starts after the connect has completed, so the endpoint must hold a finished
    // connection until someone asks for it.
    auto incoming = co_await accept_incoming(acceptor);
    EXPECT_TRUE(incoming.has_value());
    if (!conn || !incoming) co_return;
    EXPECT_EQ(incoming->alpn(), "zor-core/net/0");
    AddressRecord seen_by_acceptor = remote_endpoint_addr(*incoming);
    EXPECT_EQ(seen_by_acceptor.id, key_of(2).public_key());
    // The one expected address is the dialer's IPv4 socket, so the connection must have gone over
    // IPv4 although both endpoints also have an IPv6 loopback address.
    EXPECT_EQ(seen_by_acceptor.addrs,
              std::set<TransportAddr>{TransportAddr::Ip(dialer->local_endpoints()[0])});
    AddressRecord seen_by_dialer = remote_endpoint_addr(*conn);
    EXPECT_EQ(seen_by_dialer.id, key_of(1).public_key());

    // Once closed, no path is open: the record has no addresses.
    conn->close(0, "");
    // Both ends have to see the close before their records are read; the acceptor learns of it
    // from the network, so its record could otherwise still show the open path.
    co_await incoming->closed();
    co_await conn->closed();
    EXPECT_TRUE(remote_endpoint_addr(*conn).addrs.empty());
    EXPECT_EQ(remote_endpoint_addr(*incoming).to_json().dump(),
              "{\"id\":\"" + key_of(2).public_key().to_hex() + "\",\"addrs\":[]}");
  });
}

TEST(EndpointTest, ConnectNetToAnEndpointWithoutTheNetProtocolFails) {
  Runtime rt;
  // The acceptor is reachable and its identifier is right, but it does not offer the protocol
  // connect_net asks for, so agreeing on a protocol is the step that fails.
  auto acceptor = bind_loopback(rt, 1, {"zor-core/pair-meet/0"});
  auto dialer = bind_loopback(rt, 2, {"zor-core/net/0"});
  ASSERT_TRUE(acceptor && dialer);
  rt.run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_net(dialer, endpoint_addr(*acceptor));
    EXPECT_FALSE(conn);
    if (conn) co_return;
    EXPECT_EQ(conn.error().kind(), EndpointError::Kind::kConnect);
    EXPECT_EQ(conn.error().to_string().rfind("connect failed: ", 0), 0u)
        << conn.error().to_string();
  });
}

TEST(EndpointTest, ConnectNetToARecordWithAnotherIdFails) {
  Runtime rt;
  auto acceptor = bind_loopback(rt, 1, {"zor-core/net/0"});
  auto dialer = bind_loopback(rt, 2, {"zor-core/net/0"});
  ASSERT_TRUE(acceptor && dialer);
  rt.run([&]() -> asio::awaitable<void> {
    AddressRecord impostor = endpoint_addr(*acceptor);
    // The addresses still lead to the real acceptor, which proves key 1 in the handshake while the
    // dialer expects key 3. A right address alone must not be enough.
    impostor.id = key_of(3).public_key();
    auto conn = co_await connect_net(dialer, impostor);
    EXPECT_FALSE(conn);
    if (conn) co_return;
    EXPECT_EQ(conn.error().to_string(),
              "connect failed: handshake failed: peer key does not match the expected key");
  });
}

TEST(EndpointTest, AcceptGivesNothingOnceTheEndpointIsClosed) {
  Runtime rt;
  auto acceptor = bind_loopback(rt, 1, {"zor-core/net/0"});
  ASSERT_TRUE(acceptor);
  // Closing comes before the accept, so the call must return empty at once. If it waited for a
  // connection instead, Runtime::run would report a failure after 30 s.
  acceptor->close();
  rt.run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE((co_await accept_incoming(acceptor)).has_value());
  });
}

}  // namespace
}  // namespace zor::net
