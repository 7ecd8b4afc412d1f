/*
 * Checks and parses the status line that announces a loopback meet point. One function rebuilds
 * the expected text from the subnet and step and consumes the line piece by piece, so that only
 * the two port numbers may vary. The other is lenient and collects the socket addresses of the
 * Ip(...) entries it can parse. Neither keeps any state.
 */
#include "support/meet_up_line.h"

#include <charconv>

#include "zor/net/pairing/rendezvous.h"

namespace zor::daemon::testing {

namespace {

// Consumes `literal` from the front of `rest`.
bool take(std::string_view& rest, std::string_view literal) {
  if (!rest.starts_with(literal)) return false;
  rest.remove_prefix(literal.size());
  return true;
}

// Consumes a port number (one or more digits) from the front of `rest`.
bool take_port(std::string_view& rest) {
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  rest.remove_prefix(digits);
  return digits > 0;
}

}  // namespace

bool is_loopback_meet_up_line(const std::string& line, std::string_view subnet,
                              std::uint64_t step) {
  namespace pairing = net::pairing;
  // The id is derived again from (subnet, step), so a well-formed line with another key's id is
  // rejected.
  const std::string id = pairing::rendezvous_endpoint_key(pairing::rendezvous_secret(subnet, step))
                             .public_key()
                             .to_hex();
  std::string_view rest = line;
  // Order matters: each step shortens `rest` for the next one, and && stops at the first mismatch.
  return take(rest, "PAIR_MEET_UP:" + std::string(subnet) + " step=" + std::to_string(step) +
                        " id=" + id + " addr=AddressRecord { id: NodePublicKey(" + id +
                        "), addrs: {Ip(127.0.0.1:") &&
         take_port(rest) && take(rest, "), Ip([::1]:") && take_port(rest) && take(rest, ")} }") &&
         rest.empty();
}

std::vector<asio::ip::udp::endpoint> meet_addresses_of(std::string_view line) {
  std::vector<asio::ip::udp::endpoint> found;
  for (std::size_t at = line.find("Ip("); at != std::string_view::npos;
       at = line.find("Ip(", at + 1)) {
    const std::size_t end = line.find(')', at);
    if (end == std::string_view::npos) break;
    std::string_view text = line.substr(at + 3, end - at - 3);
    // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:4001" gives
    // "[::1]" and "4001".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view host = text.substr(0, colon);
    // make_address takes an IPv6 address without its brackets.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    unsigned short port = 0;
    const std::string_view port_text = text.substr(colon + 1);
    std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    asio::error_code bad;
    // With an error code instead of an exception, an entry whose host is no IP address is left out
    // and the scan goes on.
    const asio::ip::address address = asio::ip::make_address(std::string(host), bad);
    if (!bad) found.emplace_back(address, port);
  }
  return found;
}

}  // namespace zor::daemon::testing
