// zor-relay: the relay server program.
//
//   zor-relay --listen HOST:PORT --cert FILE --key FILE
//
// Serves until SIGINT or SIGTERM, then closes its links and exits 0. One line on standard output
// once it listens ("zor-relay listening on HOST:PORT", with the port the system chose for 0);
// errors on standard error, with exit status 2 for bad options and 1 for anything else. Before
// it listens it raises its descriptor limit as far as it may, and when its client caps still do
// not fit says so once on standard error and serves with lower ones.
#include <signal.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "descriptor_budget.h"
#include "relay_server.h"

namespace {

using zor::relay::RelayServer;
using zor::relay::ServerLimits;

constexpr std::string_view kUsage =
    "usage: zor-relay --listen HOST:PORT --cert FILE --key FILE\n"
    "  [--client-rate BYTES_PER_S]   (default 67108864, 64 MiB/s)\n"
    "  [--max-clients N] [--max-pending N] [--max-pending-per-source N]\n"
    "  [--hello-timeout-ms N] [--handshake-timeout-ms N] [--queue-bytes N]\n"
    "      (limits, for tests and small machines)\n";

void say(std::FILE* to, const std::string& line) {
  // One write per line, so lines of several programs never mix.
  std::string text = line + "\n";
  (void)!::write(fileno(to), text.data(), text.size());
}

struct Options {
  std::string listen;
  std::string cert;
  std::string key;
  ServerLimits limits;
};

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<Options> parse(int argc, char** argv, std::string& error) {
  Options out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) {
      error = "missing value for " + std::string(name);
      return std::nullopt;
    }
    const std::string value = argv[++i];
    std::optional<std::uint64_t> n;
    if (name == "--listen") {
      out.listen = value;
    } else if (name == "--cert") {
      out.cert = value;
    } else if (name == "--key") {
      out.key = value;
    } else if ((n = number(value)) && name == "--max-clients" && *n > 0) {
      out.limits.max_clients = *n;
    } else if (n && name == "--max-pending" && *n > 0) {
      out.limits.max_pending = *n;
    } else if (n && name == "--max-pending-per-source" && *n > 0) {
      out.limits.max_pending_per_source = *n;
    } else if (n && name == "--hello-timeout-ms" && *n > 0) {
      out.limits.hello_timeout = std::chrono::milliseconds(*n);
    } else if (n && name == "--handshake-timeout-ms" && *n > 0) {
      out.limits.handshake_timeout = std::chrono::milliseconds(*n);
    } else if (n && name == "--client-rate" && *n > 0) {
      out.limits.rate = *n;
      out.limits.burst = std::min<std::uint64_t>(out.limits.burst, *n);
    } else if (n && name == "--queue-bytes" && *n > 0) {
      out.limits.queue_bytes = *n;
    } else {
      error = "bad option " + std::string(name) + " " + value;
      return std::nullopt;
    }
  }
  if (out.listen.empty() || out.cert.empty() || out.key.empty()) {
    error = "--listen, --cert and --key are required";
    return std::nullopt;
  }
  return out;
}

// "HOST:PORT", the host an IP address (IPv6 in brackets) or a name to resolve.
std::optional<asio::ip::tcp::endpoint> listen_address(asio::io_context& io, const std::string& text,
                                                      std::string& error) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    error = "--listen needs HOST:PORT";
    return std::nullopt;
  }
  std::string host = text.substr(0, colon);
  auto port = number(std::string_view(text).substr(colon + 1));
  if (!port || *port > 65535) {
    error = "--listen: bad port in " + text;
    return std::nullopt;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(*port));
  asio::ip::tcp::resolver resolver(io);
  auto found = resolver.resolve(host, std::to_string(*port), ec);
  if (ec || found.empty()) {
    error = "--listen: cannot resolve " + host + ": " + ec.message();
    return std::nullopt;
  }
  return found.begin()->endpoint();
}

std::string text_of(const asio::ip::tcp::endpoint& ep) {
  const auto address = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(ep.port());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string error;
  auto options = parse(argc, argv, error);
  if (!options) {
    say(stderr, "zor-relay: " + error);
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  asio::io_context io(1);
  auto address = listen_address(io, options->listen, error);
  if (!address) {
    say(stderr, "zor-relay: " + error);
    return 2;
  }
  auto credentials = zor::relay::ServerCredentials::load(options->cert, options->key);
  if (!credentials) {
    say(stderr, "zor-relay: " + credentials.error().message());
    return 1;
  }
  if (const auto descriptors = zor::relay::raise_descriptor_limit()) {
    if (auto lowered = zor::relay::fit_to_descriptors(options->limits, *descriptors)) {
      say(stderr, "zor-relay: " + *lowered);
    }
  }
  auto server = RelayServer::listen(io, *address, std::move(*credentials), options->limits);
  if (!server) {
    say(stderr, "zor-relay: cannot listen on " + options->listen + ": " + server.error().detail);
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code& ec, int) {
    if (!ec) (*server)->stop();
  });
  (*server)->start();
  say(stdout, "zor-relay listening on " + text_of((*server)->local_endpoint()));
  io.run();
  return 0;
}
