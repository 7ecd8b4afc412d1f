/*
 * Parses a relay's https URL into a host and a port, and compares two relays by those alone. The
 * parser cuts the text into views, with one branch for a bracketed IPv6 address and one for a
 * name, then both share the port check. The first rule broken ends the parse with a kUrl error.
 */
#include "zor/relay/relay_url.h"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cctype>
#include <charconv>

namespace zor::relay {

namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::size_t kMaxHost = 253;
// A relay is a host and a port: a path would name something the relay does not serve.
constexpr std::string_view kOnlyPort = "only a port may follow the host";

std::unexpected<LinkError> bad(std::string_view detail) {
  return std::unexpected(LinkError{LinkErrorCode::kUrl, std::string(detail)});
}

// A coarse filter on characters, length and outer dots; a dotted IPv4 address passes as well.
bool is_dns_name(std::string_view host) {
  if (host.empty() || host.size() > kMaxHost || host.front() == '.' || host.back() == '.') {
    return false;
  }
  return std::all_of(host.begin(), host.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.'; });
}

// The cast to unsigned char matters: tolower on a negative char is undefined.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The original text is left out, so a trailing slash or the host's letter case makes no
// difference.
bool RelayUrl::same_relay(const RelayUrl& other) const {
  return port == other.port && lower(host) == lower(other.host);
}

LinkResult<RelayUrl> parse_relay_url(std::string_view text) {
  if (!text.starts_with(kScheme)) return bad("must begin with https://");
  std::string_view rest = text.substr(kScheme.size());
  // Drops a single slash; a second one stays and is refused as a path.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  RelayUrl out;
  out.text = std::string(text);
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("an IPv6 address needs its closing bracket");
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    std::error_code ec;
    (void)asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return bad("not an IPv6 address in brackets");
    if (!rest.empty() && !rest.starts_with(':')) return bad(kOnlyPort);
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const auto colon = rest.find(':');
    // Without a colon or slash both finds give npos and the host is all of `rest`. "host:8443"
    // gives "host" and "8443".
    host = rest.substr(0, std::min(colon, rest.find('/')));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    if (!is_dns_name(host)) return bad("not a host name");
    if (host.size() < rest.size() && rest[host.size()] == '/') return bad(kOnlyPort);
  }
  if (port.find('/') != std::string_view::npos) return bad(kOnlyPort);
  // "host:" has an empty port but still a colon, so it comes in here and is refused. With no
  // colon, out.port keeps its default.
  if (!port.empty() || rest.find(':') != std::string_view::npos) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing characters, as in "80x"; `ec` catches a missing number or one
    // too big for `value`.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return bad("the port must be 1 to 65535");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  return out;
}

}  // namespace zor::relay
