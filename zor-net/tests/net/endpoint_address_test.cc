/*
 * Pins how an address record orders its addresses, drops duplicates and prints itself as JSON and
 * as debug text. Records are built from a fixed key and literal endpoints, so the expected strings
 * can be written out in full. The ordering of single addresses, checked directly further down, is
 * what fixes the order in both text forms.
 */
#include "zor/net/endpoint_address.h"

#include <gtest/gtest.h>

#include <array>

namespace zor::net {
namespace {

using asio::ip::udp;

proto::NodePublicKey test_key() {
  std::array<std::uint8_t, 32> secret;
  secret.fill(7);
  return proto::NodeKey::from_secret_bytes(secret).public_key();
}

udp::endpoint v4(const char* address, std::uint16_t port) {
  return udp::endpoint(asio::ip::make_address_v4(address), port);
}

udp::endpoint v6(const char* address, std::uint16_t port) {
  return udp::endpoint(asio::ip::make_address_v6(address), port);
}

TEST(EndpointAddressTest, SetOrdersRelayThenIpv4ThenIpv6AndKeepsEachOnce) {
  AddressRecord record{
      test_key(),
      {TransportAddr::Ip(v6("::1", 5)), TransportAddr::Ip(v4("127.0.0.1", 9)),
       TransportAddr::Ip(v4("127.0.0.1", 9)), TransportAddr::Ip(v4("10.0.0.2", 1)),
       TransportAddr::Ip(v4("127.0.0.1", 7)), TransportAddr::Relay("https://relay.example/"),
       TransportAddr::Custom({1, {0xab}})}};
  const std::string hex = test_key().to_hex();
  EXPECT_EQ(record.to_json().dump(),
            "{\"id\":\"" + hex +
                "\",\"addrs\":[{\"Relay\":\"https://relay.example/\"},{\"Ip\":\"10.0.0.2:1\"},"
                "{\"Ip\":\"127.0.0.1:7\"},{\"Ip\":\"127.0.0.1:9\"},{\"Ip\":\"[::1]:5\"},"
                "{\"Custom\":{\"id\":1,\"data\":\"ab\"}}]}");
  EXPECT_EQ(record.debug_string(),
            "AddressRecord { id: NodePublicKey(" + hex +
                "), addrs: {Relay(https://relay.example/), Ip(10.0.0.2:1), Ip(127.0.0.1:7), "
                "Ip(127.0.0.1:9), Ip([::1]:5), Custom(CustomAddr { id: 1, data: [171] })} }");
}

TEST(EndpointAddressTest, EmptyRecordForms) {
  AddressRecord record{test_key(), {}};
  const std::string hex = test_key().to_hex();
  // The key is 32 bytes, two hexadecimal digits each.
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(record.to_json().dump(), "{\"id\":\"" + hex + "\",\"addrs\":[]}");
  EXPECT_EQ(record.to_json().dump(2), "{\n  \"id\": \"" + hex + "\",\n  \"addrs\": []\n}");
  EXPECT_EQ(record.debug_string(), "AddressRecord { id: NodePublicKey(" + hex + "), addrs: {} }");
}

// The last case sets the highest IPv4 endpoint against the lowest IPv6 one, so the family must
// outrank both address and port.
TEST(EndpointAddressTest, Ipv6OrderAndTextForm) {
  struct Case {
    const char* name;
    udp::endpoint lower;
    udp::endpoint higher;
  };
  const Case cases[] = {
      {"address decides before port", v6("::1", 9), v6("::2", 1)},
      {"port decides for equal addresses", v6("fd00::2", 1), v6("fd00::2", 2)},
      {"IPv4 before any IPv6", v4("255.255.255.255", 65535), v6("::", 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(TransportAddr::Ip(c.lower), TransportAddr::Ip(c.higher));
    EXPECT_GT(TransportAddr::Ip(c.higher), TransportAddr::Ip(c.lower));
  }
  AddressRecord record{test_key(), {TransportAddr::Ip(v6("fd00::2", 443))}};
  // The brackets keep the port apart from the colons of the IPv6 address.
  EXPECT_EQ(record.to_json()["addrs"][0]["Ip"], "[fd00::2]:443");
}

}  // namespace
}  // namespace zor::net
