// A relay's address as a relay map and an address record name it: "https://host[:port]", with
// port 443 when absent and an optional "/" at the end. The host is a DNS name, an IPv4 address
// or an IPv6 address in brackets; the certificate must name it.
//
//   auto url = parse_relay_url("https://relay.example:7443");   // host "relay.example", 7443
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zor/relay/link_error.h"

namespace zor::relay {

struct RelayUrl {
  // Without brackets for IPv6.
  std::string host;
  std::uint16_t port = 443;
  // The text as given.
  std::string text;

  // Two URLs name the same relay when host (case aside) and port agree.
  bool same_relay(const RelayUrl& other) const;
};

// Error: kUrl with a detail that says what is wrong.
LinkResult<RelayUrl> parse_relay_url(std::string_view text);

}  // namespace zor::relay
