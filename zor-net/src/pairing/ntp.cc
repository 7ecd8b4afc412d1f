#include "zor/net/pairing/ntp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ntp_internal.h"
#include "zor/proto/big_endian.h"
#include "zor/proto/crypto.h"
#include "zor/store/text.h"

namespace zor::net::pairing {
namespace {

constexpr std::array<const char*, 2> kDefaultServers = {"pool.ntp.org:123",
                                                        "time.cloudflare.com:123"};
constexpr std::uint8_t kClientRequestByte0 = 0x23;  // leap 0, version 4, mode 3 (client)
constexpr std::uint8_t kServerMode = 4;
constexpr std::size_t kOriginateAt = 24;
constexpr std::size_t kTransmitAt = 40;
constexpr std::size_t kMinTimeReplyLen = 44;
constexpr std::uint64_t kNtpEraSecs = std::uint64_t{1} << 32;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// "host:port" split at the last colon; the port must be a decimal number that fits 16 bits.
std::optional<sockaddr_in> resolve_ipv4(std::string_view server) {
  const std::size_t colon = server.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(server.substr(0, colon));
  const std::string_view port_text = server.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return std::nullopt;
  }

  // The socket is IPv4, so an IPv6 answer could never be used.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  const std::unique_ptr<addrinfo, AddrInfoDeleter> owned(found);
  sockaddr_in addr;
  std::memcpy(&addr, found->ai_addr, sizeof(addr));
  addr.sin_port = htons(port);
  return addr;
}

bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  // A zero time-out would mean "wait for ever" to the kernel.
  timeout = std::max(timeout, std::chrono::milliseconds(1));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
}

}  // namespace

std::optional<std::uint64_t> parse_sntp_reply(std::span<const std::uint8_t> reply) {
  if (reply.size() < kMinTimeReplyLen) return std::nullopt;
  std::uint64_t secs = read_be32(reply.subspan<kTransmitAt, 4>());
  // Era 0 ends in February 2036; from then on the top bit is clear again.
  if ((secs & 0x80000000) == 0) secs += kNtpEraSecs;
  if (secs < NTP_TO_UNIX_SECS) return std::nullopt;
  return secs - NTP_TO_UNIX_SECS;
}

bool sntp_reply_matches(std::span<const std::uint8_t> reply,
                        std::span<const std::uint8_t, 8> request_transmit) {
  if (reply.size() < kMinTimeReplyLen) return false;
  const std::uint8_t mode = reply[0] & 0x07;
  const std::uint8_t stratum = reply[1];
  const auto originate = reply.subspan<kOriginateAt, 8>();
  const auto transmit_secs = reply.subspan<kTransmitAt, 4>();
  // An unsynchronised server or a kiss-o'-death reply has stratum 0; a zero transmit time
  // would otherwise read as 2036 under the era rule.
  return mode == kServerMode && stratum != 0 &&
         std::equal(originate.begin(), originate.end(), request_transmit.begin()) &&
         read_be32(transmit_secs) != 0;
}

std::optional<std::uint64_t> sntp_query(std::string_view server,
                                        std::chrono::milliseconds timeout) {
  const Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::nullopt;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return std::nullopt;
  }
  if (!set_timeout(socket.fd(), SO_RCVTIMEO, timeout) ||
      !set_timeout(socket.fd(), SO_SNDTIMEO, timeout)) {
    return std::nullopt;
  }
  const auto remote = resolve_ipv4(server);
  if (!remote) return std::nullopt;
  // A connected socket only receives datagrams from the address it asked.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&*remote), sizeof(*remote)) != 0) {
    return std::nullopt;
  }

  std::array<std::uint8_t, SNTP_PACKET_LEN> request{};
  request[0] = kClientRequestByte0;
  // A random transmit timestamp that the reply must echo: a forged or stale datagram cannot
  // guess it.
  const std::span<std::uint8_t, 8> transmit(request.data() + kTransmitAt, 8);
  zor::proto::random_bytes(transmit);
  if (::send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return std::nullopt;

  // One deadline for the whole query: datagrams that fail a check (stray, stale or forged) are
  // dropped and never extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<std::uint8_t, SNTP_PACKET_LEN> reply{};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd readable{.fd = socket.fd(), .events = POLLIN, .revents = 0};
    const int ready =
        ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    const ssize_t received = ::recv(socket.fd(), reply.data(), reply.size(), MSG_DONTWAIT);
    if (received < 0) {
      // An ICMP error for the connected address, or nothing after all: keep waiting only for
      // the latter.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::nullopt;
    }
    const std::span<const std::uint8_t> got(reply.data(), static_cast<std::size_t>(received));
    if (!sntp_reply_matches(got, transmit)) continue;
    return parse_sntp_reply(got);
  }
}

std::vector<std::string> ntp_server_list(const char* value) {
  if (value == nullptr || !zor::store::is_valid_utf8(value)) {
    return {kDefaultServers.begin(), kDefaultServers.end()};
  }
  if (std::string_view(value) == "off") return {};
  return {std::string(value)};
}

std::optional<std::int64_t> query_ntp_offset_over(std::span<const std::string> servers,
                                                  std::chrono::milliseconds timeout) {
  for (const std::string& server : servers) {
    if (const auto server_secs = sntp_query(server, timeout)) {
      const std::uint64_t local_secs = unix_now_secs();
      return static_cast<std::int64_t>(*server_secs) - static_cast<std::int64_t>(local_secs);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> query_ntp_offset() {
  if (!ntp_enabled()) return std::nullopt;
  const std::vector<std::string> servers = ntp_server_list(std::getenv("ZOR_NTP_SERVER"));
  return query_ntp_offset_over(servers, SNTP_TIMEOUT);
}

}  // namespace zor::net::pairing
