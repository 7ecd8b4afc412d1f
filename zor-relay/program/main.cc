// zor-relay: the relay server program.
//
//   zor-relay --listen HOST:PORT --cert FILE --key FILE [LIMIT VALUE]...
//   zor-relay --help
//
// Serves until SIGINT or SIGTERM, then closes its links and exits 0. One line on standard output
// once it listens ("zor-relay listening on HOST:PORT", with the port the system chose for 0);
// errors on standard error, with exit status 2 for bad options (a number outside its option's
// range too) and 1 for anything else; --help prints the usage on standard output and exits 0.
// Before it listens it raises its descriptor limit as far as it may, and when its client caps
// still do not fit says so once on standard error and serves with lower ones.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "descriptor_budget.h"
#include "relay_server.h"

namespace {

using zor::relay::RelayServer;
using zor::relay::ServerLimits;

void say(std::FILE* to, const std::string& line) {
  // One write per line, so lines of several programs never mix.
  std::string text = line + "\n";
  (void)!::write(fileno(to), text.data(), text.size());
}

// Linux lets no process hold more descriptors than this (its nr_open ceiling), so no cap above it
// could ever be reached; below it no sum of caps can wrap.
constexpr std::uint64_t kMaxCap = 1 << 30;
// A day: far more than any handshake needs, and far from where milliseconds wrap when the
// timers turn them into the clock's nanoseconds.
constexpr std::uint64_t kMaxTimeoutMs = 86'400'000;

// A numeric option: its range, its default and where its value goes.
struct NumberOption {
  std::string_view name;
  std::string_view value_name;
  std::uint64_t min;
  std::uint64_t max;
  // Why the range starts where it does, when that is not plain.
  std::string_view note;
  std::uint64_t (*get)(const ServerLimits&);
  void (*set)(ServerLimits&, std::uint64_t);
};

constexpr NumberOption kNumberOptions[] = {
    {"--client-rate", "BYTES_PER_S", 1, 1ull << 40, "",
     [](const ServerLimits& l) -> std::uint64_t { return l.rate; },
     [](ServerLimits& l, std::uint64_t n) {
       l.rate = n;
       l.burst = std::min(l.burst, n);
     }},
    {"--max-clients", "N", 1, kMaxCap, "",
     [](const ServerLimits& l) -> std::uint64_t { return l.max_clients; },
     [](ServerLimits& l, std::uint64_t n) { l.max_clients = n; }},
    {"--max-clients-per-source", "N", 1, kMaxCap, "",
     [](const ServerLimits& l) -> std::uint64_t { return l.max_clients_per_source; },
     [](ServerLimits& l, std::uint64_t n) { l.max_clients_per_source = n; }},
    {"--max-pending", "N", 1, kMaxCap, "",
     [](const ServerLimits& l) -> std::uint64_t { return l.max_pending; },
     [](ServerLimits& l, std::uint64_t n) { l.max_pending = n; }},
    {"--max-pending-per-source", "N", 1, kMaxCap, "",
     [](const ServerLimits& l) -> std::uint64_t { return l.max_pending_per_source; },
     [](ServerLimits& l, std::uint64_t n) { l.max_pending_per_source = n; }},
    {"--hello-timeout-ms", "N", 1, kMaxTimeoutMs, "",
     [](const ServerLimits& l) -> std::uint64_t { return l.hello_timeout.count(); },
     [](ServerLimits& l, std::uint64_t n) { l.hello_timeout = std::chrono::milliseconds(n); }},
    {"--handshake-timeout-ms", "N", 1, kMaxTimeoutMs, "",
     [](const ServerLimits& l) -> std::uint64_t { return l.handshake_timeout.count(); },
     [](ServerLimits& l, std::uint64_t n) { l.handshake_timeout = std::chrono::milliseconds(n); }},
    {"--answer-timeout-ms", "N", 1, kMaxTimeoutMs, "",
     [](const ServerLimits& l) -> std::uint64_t { return l.answer_timeout.count(); },
     [](ServerLimits& l, std::uint64_t n) { l.answer_timeout = std::chrono::milliseconds(n); }},
    // A smaller queue could never take the largest frame, and its client would get nothing.
    {"--queue-bytes", "N", zor::relay::kMaxFrame, kMaxCap, " (one largest frame at least)",
     [](const ServerLimits& l) -> std::uint64_t { return l.queue_bytes; },
     [](ServerLimits& l, std::uint64_t n) { l.queue_bytes = n; }},
};

// Without a final newline: `say` adds it.
std::string usage() {
  std::string out =
      "usage: zor-relay --listen HOST:PORT --cert FILE --key FILE [LIMIT VALUE]...\n"
      "  --listen HOST:PORT  the address to serve on: an IP address (IPv6 in brackets) or a\n"
      "                      name, and a port (0 lets the system choose)\n"
      "  --cert FILE         the relay's certificate chain (PEM)\n"
      "  --key FILE          its private key (PEM)\n"
      "  -h, --help          print this and exit\n"
      "limits, for tests and small machines (default; range):";
  const ServerLimits defaults;
  for (const auto& option : kNumberOptions) {
    std::string line = "  " + std::string(option.name) + " " + std::string(option.value_name);
    line.resize(std::max<std::size_t>(line.size() + 1, 34), ' ');
    out += "\n" + line + std::to_string(option.get(defaults)) + "; " + std::to_string(option.min) +
           " to " + std::to_string(option.max);
  }
  return out;
}

struct Options {
  bool help = false;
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
    if (name == "--help" || name == "-h") {
      out.help = true;
      return out;
    }
    if (i + 1 >= argc) {
      error = "missing value for " + std::string(name);
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (name == "--listen") {
      out.listen = value;
    } else if (name == "--cert") {
      out.cert = value;
    } else if (name == "--key") {
      out.key = value;
    } else if (const auto option = std::ranges::find(kNumberOptions, name, &NumberOption::name);
               option != std::ranges::end(kNumberOptions)) {
      const auto n = number(value);
      if (!n || *n < option->min || *n > option->max) {
        error = "bad option " + std::string(name) + " " + value + ": must be a whole number from " +
                std::to_string(option->min) + " to " + std::to_string(option->max) +
                std::string(option->note);
        return std::nullopt;
      }
      option->set(out.limits, *n);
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
    // One write, so that the reason and the usage stay together.
    say(stderr, "zor-relay: " + error + "\n" + usage());
    return 2;
  }
  if (options->help) {
    say(stdout, usage());
    return 0;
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
