// Relay URLs as a relay map or an address record names them.
#include "zor/relay/relay_url.h"

#include <gtest/gtest.h>

namespace zor::relay {
namespace {

TEST(RelayUrlTest, AcceptedForms) {
  struct Row {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  const Row rows[] = {
      {"https://relay.example", "relay.example", 443},
      {"https://relay.example/", "relay.example", 443},
      {"https://relay.example:7443", "relay.example", 7443},
      {"https://10.0.0.1:1", "10.0.0.1", 1},
      {"https://[::1]:65535/", "::1", 65535},
      {"https://[fd00::2]", "fd00::2", 443},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto url = parse_relay_url(row.text);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->host, row.host);
    EXPECT_EQ(url->port, row.port);
    EXPECT_EQ(url->text, row.text);
  }
}

TEST(RelayUrlTest, RefusedForms) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"http://relay.example", "relay url: must begin with https://"},
      {"relay.example:443", "relay url: must begin with https://"},
      {"https://", "relay url: not a host name"},
      {"https://relay.example:0", "relay url: the port must be 1 to 65535"},
      {"https://relay.example:65536", "relay url: the port must be 1 to 65535"},
      {"https://relay.example:", "relay url: the port must be 1 to 65535"},
      {"https://relay.example/path", "relay url: only a port may follow the host"},
      {"https://relay.example:443/path", "relay url: only a port may follow the host"},
      {"https://10.78.0.1:4433/relay", "relay url: only a port may follow the host"},
      {"https://relay.example:443//", "relay url: only a port may follow the host"},
      {"https://[::1]:4433/relay", "relay url: only a port may follow the host"},
      {"https://relay.example:443?x", "relay url: the port must be 1 to 65535"},
      {"https://user@relay.example", "relay url: not a host name"},
      {"https://[::1", "relay url: an IPv6 address needs its closing bracket"},
      {"https://[relay]:1", "relay url: not an IPv6 address in brackets"},
      {"https://[::1]x", "relay url: only a port may follow the host"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto url = parse_relay_url(row.text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(), row.error);
  }
}

TEST(RelayUrlTest, SameRelayIgnoresCaseSlashAndDefaultPort) {
  auto a = parse_relay_url("https://Relay.Example");
  auto b = parse_relay_url("https://relay.example:443/");
  auto c = parse_relay_url("https://relay.example:444");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->same_relay(*b));
  EXPECT_FALSE(a->same_relay(*c));
}

}  // namespace
}  // namespace zor::relay
