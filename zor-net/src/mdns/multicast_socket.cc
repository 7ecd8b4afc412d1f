/*
 * Opens one UDP socket per address family on the multicast DNS port, and sends and receives
 * datagrams tied to a given interface. A socket comes from open(), joins the group on each
 * interface through join(), and is then read by pairs of async_wait_readable() and receive(). The
 * interface index travels as packet-info control data in both directions: send_to() attaches it,
 * and receive() reads it back with the destination address. Every read goes into one buffer owned
 * by the object, so a datagram's bytes last only until the next read. Failed system calls come
 * back as error codes, which open() pairs with the name of the step.
 */
#include "mdns/multicast_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "mdns/dns_message.h"

namespace zor::net::mdns {

namespace {

// 224.0.0.251 and ff02::fb (RFC 6762 section 3).
constexpr std::uint8_t kGroup4[4] = {224, 0, 0, 251};
constexpr std::uint8_t kGroup6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

// Must run straight after the failed call, since another library call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code set_int(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return last_error();
  return {};
}

}  // namespace

std::string_view family_name(Family family) {
  switch (family) {
    case Family::kIpv4:
      return "ipv4";
    case Family::kIpv6:
      return "ipv6";
  }
  return "ipv?";
}

// Tells a host that lacks this address family from other failures. Comparing with std::errc goes
// through error conditions, so it matches system-category codes by meaning.
bool SocketFailure::family_missing() const {
  return error == std::errc::address_family_not_supported ||
         error == std::errc::protocol_not_supported;
}

// Options are set before bind(), because port sharing and IPV6_V6ONLY take effect there. On an
// early return the local socket's destructor closes the descriptor.
std::expected<std::unique_ptr<MulticastSocket>, SocketFailure> MulticastSocket::open(
    const asio::any_io_executor& strand, Family family) {
  const bool v6 = family == Family::kIpv6;
  asio::ip::udp::socket socket(strand);
  std::error_code ec;
  socket.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (ec) return std::unexpected(SocketFailure{"open socket", ec});
  const int fd = socket.native_handle();

  struct Option {
    const char* step;
    int level;
    int name;
    int value;
  };
  // Without port sharing, bind() would fail with "address in use" when another responder on the
  // host holds port 5353.
  const Option common[] = {{"set SO_REUSEADDR", SOL_SOCKET, SO_REUSEADDR, 1},
                           {"set SO_REUSEPORT", SOL_SOCKET, SO_REUSEPORT, 1}};
  // IP_PKTINFO makes the kernel report the arrival interface and destination that receive() needs.
  // The loop option lets other members on this host hear what is sent here.
  const Option v4_options[] = {{"set IP_PKTINFO", IPPROTO_IP, IP_PKTINFO, 1},
                               {"set IP_MULTICAST_TTL", IPPROTO_IP, IP_MULTICAST_TTL, 255},
                               {"set IP_MULTICAST_LOOP", IPPROTO_IP, IP_MULTICAST_LOOP, 1}};
  // IPV6_V6ONLY keeps this socket off IPv4, so that an IPv4 socket can be bound to the same port
  // beside it.
  const Option v6_options[] = {{"set IPV6_V6ONLY", IPPROTO_IPV6, IPV6_V6ONLY, 1},
                               {"set IPV6_RECVPKTINFO", IPPROTO_IPV6, IPV6_RECVPKTINFO, 1},
                               {"set IPV6_MULTICAST_HOPS", IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255},
                               {"set IPV6_MULTICAST_LOOP", IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1}};
  for (const auto& option : common) {
    if (auto err = set_int(fd, option.level, option.name, option.value)) {
      return std::unexpected(SocketFailure{option.step, err});
    }
  }
  for (const auto& option :
       v6 ? std::span<const Option>(v6_options) : std::span<const Option>(v4_options)) {
    if (auto err = set_int(fd, option.level, option.name, option.value)) {
      return std::unexpected(SocketFailure{option.step, err});
    }
  }
  // Only the groups this socket joined, not those that any socket of the host joined. Older
  // kernels lack the IPv6 switch; the destination check on receipt covers them.
  static_cast<void>(set_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0));
#ifdef IPV6_MULTICAST_ALL
  if (v6) static_cast<void>(set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0));
#endif

  const asio::ip::udp::endpoint any(
      v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address_v4::any(), kMdnsPort);
  // Bound to the wildcard address, so datagrams sent to the host's own addresses arrive too;
  // receive() tells them apart through to_group.
  socket.bind(any, ec);
  if (ec) return std::unexpected(SocketFailure{"bind port 5353", ec});
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected(SocketFailure{"set non-blocking", ec});
  return std::unique_ptr<MulticastSocket>(new MulticastSocket(std::move(socket), family));
}

MulticastSocket::MulticastSocket(asio::ip::udp::socket socket, Family family)
    : socket_(std::move(socket)), family_(family), buffer_(new std::uint8_t[kMaxMessage + 1]) {}

// Membership is per interface, so this is called once for each link. The interface is chosen by
// index, which also works where it has no IPv4 address or several.
std::error_code MulticastSocket::join(unsigned interface_index) {
  const int fd = socket_.native_handle();
  int rc = 0;
  if (family_ == Family::kIpv4) {
    ip_mreqn request{};
    std::memcpy(&request.imr_multiaddr, kGroup4, sizeof kGroup4);
    request.imr_ifindex = static_cast<int>(interface_index);
    rc = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
  } else {
    ipv6_mreq request{};
    std::memcpy(&request.ipv6mr_multiaddr, kGroup6, sizeof kGroup6);
    request.ipv6mr_interface = interface_index;
    rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request);
  }
  // Already a member there (an interface that went and came back): as good as joined.
  if (rc != 0 && errno != EADDRINUSE) return last_error();
  return {};
}

std::error_code MulticastSocket::send(unsigned interface_index,
                                      std::span<const std::uint8_t> packet) {
  if (family_ == Family::kIpv4) {
    return send_to(interface_index,
                   {asio::ip::address_v4(asio::ip::address_v4::bytes_type{kGroup4[0], kGroup4[1],
                                                                          kGroup4[2], kGroup4[3]}),
                    kMdnsPort},
                   packet);
  }
  asio::ip::address_v6::bytes_type group;
  std::memcpy(group.data(), kGroup6, sizeof kGroup6);
  return send_to(interface_index, {asio::ip::address_v6(group, interface_index), kMdnsPort},
                 packet);
}

std::error_code MulticastSocket::send_to(unsigned interface_index,
                                         const asio::ip::udp::endpoint& to,
                                         std::span<const std::uint8_t> packet) {
  // iovec has no const form; sendmsg() only reads the bytes.
  iovec iov{const_cast<std::uint8_t*>(packet.data()), packet.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Both addresses and the control buffer live outside the branches because msg points to them
  // until sendmsg() returns.
  sockaddr_in to4{};
  sockaddr_in6 to6{};
  // Sized for the larger in6_pktinfo and aligned for cmsghdr access. On 64-bit Linux that is 40
  // bytes, of which the IPv4 branch uses 32.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msg.msg_control = control;
  if (family_ == Family::kIpv4) {
    if (!to.address().is_v4()) return std::make_error_code(std::errc::address_family_not_supported);
    to4.sin_family = AF_INET;
    to4.sin_port = htons(to.port());
    const auto address = to.address().to_v4().to_bytes();
    std::memcpy(&to4.sin_addr, address.data(), address.size());
    msg.msg_name = &to4;
    msg.msg_namelen = sizeof to4;
    // Set before CMSG_FIRSTHDR, which returns null when the control length is too small for a
    // header.
    msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // The source address stays zero, so the kernel picks one; only the interface is forced.
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(interface_index);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  } else {
    if (!to.address().is_v6()) return std::make_error_code(std::errc::address_family_not_supported);
    to6.sin6_family = AF_INET6;
    to6.sin6_port = htons(to.port());
    const auto address = to.address().to_v6().to_bytes();
    std::memcpy(&to6.sin6_addr, address.data(), address.size());
    // Taken from the argument and not from `to`, so the scope agrees with the interface in the
    // packet info below.
    to6.sin6_scope_id = interface_index;
    msg.msg_name = &to6;
    msg.msg_namelen = sizeof to6;
    msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_ifindex = interface_index;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  // Retries only when interrupted by a signal. A full send buffer returns an error at once instead
  // of blocking the caller.
  for (;;) {
    if (::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return last_error();
  }
}

// Fires once and reads nothing, so it must be armed again after each receive(). Closing the socket
// completes a pending wait with operation_aborted.
void MulticastSocket::async_wait_readable(std::function<void(const std::error_code&)> handler) {
  socket_.async_wait(asio::socket_base::wait_read, std::move(handler));
}

// Returns true when the queue is drained or max_reads is used up, and false when the socket is
// closed or fails. Skipped datagrams and retried errors count towards max_reads, which bounds the
// work per call. If on_datagram closes the socket, the next recvmsg() fails and the result is
// false.
bool MulticastSocket::receive(std::size_t max_reads,
                              const std::function<void(const Datagram&)>& on_datagram) {
  if (!socket_.is_open()) return false;
  for (std::size_t i = 0; i < max_reads; ++i) {
    sockaddr_storage from{};
    iovec iov{buffer_.get(), kMaxMessage + 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
    // Rebuilt for each read, because recvmsg() overwrites the name and control lengths with the
    // sizes it filled in.
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // An ICMP error reported for an earlier send; it says nothing about this socket.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return false;
    }
    // The buffer holds one byte more than kMaxMessage: a datagram of exactly kMaxMessage + 1 bytes
    // fits without MSG_TRUNC and is caught by its length, a longer one by the flag.
    if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) > kMaxMessage) continue;
    Datagram datagram;
    datagram.bytes = std::span<const std::uint8_t>(buffer_.get(), static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        // Copied out because CMSG_DATA need not be aligned for the struct.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        datagram.interface_index = static_cast<unsigned>(info.ipi_ifindex);
        datagram.to_group = std::memcmp(&info.ipi_addr, kGroup4, sizeof kGroup4) == 0;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        datagram.interface_index = info.ipi6_ifindex;
        datagram.to_group = std::memcmp(&info.ipi6_addr, kGroup6, sizeof kGroup6) == 0;
      }
    }
    // Checked before the copy so that it cannot overrun the endpoint's storage; `from` itself has
    // room for any address family.
    if (msg.msg_namelen > datagram.from.capacity()) continue;
    std::memcpy(datagram.from.data(), &from, msg.msg_namelen);
    datagram.from.resize(msg.msg_namelen);
    // The callback must copy any bytes it wants to keep, since they point into buffer_.
    on_datagram(datagram);
  }
  return true;
}

// Must not overlap a send, which uses the raw descriptor; MdnsService keeps the two apart with its
// mutex. The error is dropped, and closing twice does no harm.
void MulticastSocket::close() {
  std::error_code ec;
  socket_.close(ec);
}

}  // namespace zor::net::mdns
