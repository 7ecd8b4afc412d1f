// Binding: one socket per address, IPv6 sockets for IPv6 only, no address reuse, and the errors.
#include <string>

#include "test_support.h"

namespace zor::quic::testing {
namespace {

TEST(BindTest, PortInUseFailsWithTheAddressAndTheSystemsReason) {
  IoRunner runner;
  // Held open until the test ends, so the address passed to bind below stays occupied.
  udp::socket taken(runner.io(), kLoopback4);
  // The address leaves out its second member and so counts as required: failing to bind it fails
  // the whole call, unlike the entries marked false in AddressThatIsNotRequiredIsSkipped.
  auto ep = Endpoint::bind(runner.executor(), test_secret(1), {{taken.local_endpoint()}}, {"a"},
                           TransportConfig{});
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().code, ErrorCode::kBindFailed);
  EXPECT_EQ(ep.error().message(),
            "could not bind socket: " + format_endpoint(taken.local_endpoint()) +
                ": Address already in use");
}

TEST(BindTest, Ipv6SocketLeavesTheIpv4PortFree) {
  IoRunner runner;
  // Port 0 lets the system choose a free port, which is why the real one is read back from
  // local_endpoints() before the IPv4 socket is opened on it.
  auto first =
      Endpoint::bind(runner.executor(), test_secret(1),
                     {{udp::endpoint(asio::ip::address_v6::any(), 0)}}, {"a"}, TransportConfig{});
  ASSERT_TRUE(first) << first.error().message();
  const std::uint16_t port = (*first)->local_endpoints().front().port();
  // Without IPV6_V6ONLY the IPv6 wildcard would hold the IPv4 port too.
  udp::socket v4(runner.io(), udp::endpoint(asio::ip::address_v4::any(), port));
  // The socket constructor above throws if the port is held, so a conflict ends the test there and
  // not at this comparison.
  EXPECT_EQ(v4.local_endpoint().port(), port);
}

TEST(BindTest, AddressThatIsNotRequiredIsSkipped) {
  IoRunner runner;
  udp::socket taken(runner.io(), kLoopback4);
  // The first address is occupied and the second can be bound, so exactly one endpoint must
  // remain, and it must not be the occupied one.
  auto ep = Endpoint::bind(runner.executor(), test_secret(1),
                           {{taken.local_endpoint(), false}, {kLoopback4, false}}, {"a"},
                           TransportConfig{});
  ASSERT_TRUE(ep) << ep.error().message();
  ASSERT_EQ((*ep)->local_endpoints().size(), 1u);
  EXPECT_NE((*ep)->local_endpoints().front(), taken.local_endpoint());

  // Skipping has a limit: when the only address is skipped nothing is left to listen on, and bind
  // fails with a general message that names no address.
  auto none = Endpoint::bind(runner.executor(), test_secret(1), {{taken.local_endpoint(), false}},
                             {"a"}, TransportConfig{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "could not bind socket: no address could be bound");
}

TEST(BindTest, WildcardBindIsReachableAtConcreteAddresses) {
  IoRunner runner;
  auto ep =
      Endpoint::bind(runner.executor(), test_secret(1),
                     {{udp::endpoint(asio::ip::address_v4::any(), 0)}}, {"a"}, TransportConfig{});
  ASSERT_TRUE(ep) << ep.error().message();
  const std::uint16_t port = (*ep)->local_endpoints().front().port();
  auto reachable = (*ep)->reachable_addresses();
  EXPECT_NE(std::find(reachable.begin(), reachable.end(),
                      udp::endpoint(asio::ip::address_v4::loopback(), port)),
            reachable.end());
  // An unspecified address cannot be dialled, so the wildcard itself must not be listed. The
  // loopback check above also keeps this loop from passing on an empty list.
  for (const auto& address : reachable) {
    EXPECT_FALSE(address.address().is_unspecified());
    EXPECT_EQ(address.port(), port);
  }
  EXPECT_EQ((*ep)->public_key(), public_key_of(test_secret(1)));
}

TEST(BindTest, InvalidArgumentsAreRefused) {
  IoRunner runner;
  struct Case {
    std::string name;
    std::vector<BindAddress> addresses;
    std::vector<std::string> alpns;
    TransportConfig config;
  };
  TransportConfig no_buffer;
  no_buffer.stream_send_buffer = 0;
  // Each case spoils one argument and keeps the others usable, so the refusal can be traced to
  // that argument.
  const std::vector<Case> cases = {
      {"no address", {}, {"a"}, {}},
      {"empty protocol", {{kLoopback4}}, {""}, {}},
      {"protocol of 32 bytes", {{kLoopback4}}, {std::string(32, 'p')}, {}},
      {"nine protocols", {{kLoopback4}}, std::vector<std::string>(9, "p"), {}},
      {"no send buffer", {{kLoopback4}}, {"a"}, no_buffer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = Endpoint::bind(runner.executor(), test_secret(1), c.addresses, c.alpns, c.config);
    ASSERT_FALSE(ep);
    EXPECT_EQ(ep.error().code, ErrorCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace zor::quic::testing
