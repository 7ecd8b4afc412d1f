/*
 * Opens, reads and writes one non-blocking UDP socket, batching datagrams in both directions.
 * bind() sets the socket up and asks the kernel to coalesce received datagrams; receive() cuts
 * each coalesced buffer apart again. send() passes a batch to send_one() whole, or piece by piece
 * once gso_ has been cleared. SockAddr and endpoint_of() convert between Asio's and ngtcp2's
 * address forms by copying the raw bytes.
 */
#include "quic/endpoint/udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/ip/v6_only.hpp>
#include <asio/socket_base.hpp>
#include <cerrno>
#include <cstring>

#include "zor/quic/endpoint/address_text.h"

#ifndef UDP_SEGMENT
// Older system headers may lack these names even where the kernel knows the options.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zor::quic::detail {

namespace {

// Large enough that a burst at full speed on loopback does not overflow (the kernel caps it at
// net.core.rmem_max / wmem_max).
constexpr int kSocketBuffer = 4 << 20;
// One recvmsg with GRO returns up to 64 KiB.
constexpr std::size_t kReceiveBuffer = 65536;

}  // namespace

SockAddr SockAddr::from(const asio::ip::udp::endpoint& ep) {
  SockAddr out;
  out.len = static_cast<ngtcp2_socklen>(ep.size());
  std::memcpy(&out.storage, ep.data(), ep.size());
  return out;
}

SockAddr SockAddr::from(const ngtcp2_addr& addr) {
  SockAddr out;
  // Capped at the storage size, so an overlong addrlen cannot write past the union.
  out.len = std::min<ngtcp2_socklen>(addr.addrlen, sizeof(out.storage));
  std::memcpy(&out.storage, addr.addr, out.len);
  return out;
}

asio::ip::udp::endpoint SockAddr::to_endpoint() const {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &storage, len);
  ep.resize(len);
  return ep;
}

asio::ip::udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint ep;
  std::size_t len = std::min<std::size_t>(addr.addrlen, sizeof(ngtcp2_sockaddr_union));
  std::memcpy(ep.data(), addr.addr, len);
  ep.resize(len);
  return ep;
}

// Returns at the first fatal error, and the local socket closes itself on the way out. The address
// is read back after binding, so a request for port 0 ends up with the port the kernel chose.
std::expected<std::unique_ptr<UdpSocket>, std::string> UdpSocket::bind(
    const asio::any_io_executor& strand, const asio::ip::udp::endpoint& address) {
  auto fail = [&](const std::error_code& ec) {
    return std::unexpected(zor::quic::format_endpoint(address) + ": " + ec.message());
  };
  asio::ip::udp::socket socket(strand);
  std::error_code ec;
  socket.open(address.protocol(), ec);
  if (ec) return fail(ec);
  if (address.address().is_v6()) {
    // Set before bind(), so an IPv4 socket can take the same port beside an IPv6 wildcard.
    socket.set_option(asio::ip::v6_only(true), ec);
    if (ec) return fail(ec);
  }
  // Best effort: a smaller buffer only costs speed.
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  socket.bind(address, ec);
  if (ec) return fail(ec);
  // receive() and send_one() call the system directly and rely on EAGAIN instead of stalling the
  // strand.
  socket.non_blocking(true, ec);
  if (ec) return fail(ec);
  auto local = socket.local_endpoint(ec);
  if (ec) return fail(ec);

  std::unique_ptr<UdpSocket> out(new UdpSocket(std::move(socket), local));
  int one = 1;
  // Optional: if the kernel refuses, gro_ is false and receive() treats each read as one datagram.
  out->gro_ =
      ::setsockopt(out->socket_.native_handle(), IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
  return out;
}

UdpSocket::UdpSocket(asio::ip::udp::socket socket, asio::ip::udp::endpoint local)
    : socket_(std::move(socket)),
      local_(local),
      local_addr_(SockAddr::from(local)),
      rx_buffer_(new std::uint8_t[kReceiveBuffer]) {}

// The kernel socket is never opened, so this class's receive() and send() return at once and no
// receive buffer is needed.
UdpSocket::UdpSocket(const asio::any_io_executor& strand, const asio::ip::udp::endpoint& stand_in)
    : socket_(strand), local_(stand_in), local_addr_(SockAddr::from(stand_in)) {}

void UdpSocket::async_wait_readable(std::function<void(const std::error_code&)> handler) {
  socket_.async_wait(asio::socket_base::wait_read, std::move(handler));
}

void UdpSocket::async_wait_writable(std::function<void(const std::error_code&)> handler) {
  socket_.async_wait(asio::socket_base::wait_write, std::move(handler));
}

// The limit counts system calls, not datagrams, as one call may deliver many. True means the queue
// is empty or the limit is used up, and the caller may wait again. The spans point into
// rx_buffer_, which the next read overwrites, so on_datagram must be done with them when it
// returns.
bool UdpSocket::receive(std::size_t max_reads, const DatagramFn& on_datagram) {
  if (!socket_.is_open()) return false;
  const int fd = socket_.native_handle();
  for (std::size_t i = 0; i < max_reads; ++i) {
    SockAddr from;
    iovec iov{rx_buffer_.get(), kReceiveBuffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_name = &from.storage;
    msg.msg_namelen = sizeof(from.storage);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = gro_ ? control : nullptr;
    msg.msg_controllen = gro_ ? sizeof control : 0;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) {
      // A retry uses up one of max_reads too, so repeated errors cannot hold the loop.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // An ICMP error reported for an earlier send; it says nothing about this socket.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return false;
    }
    from.len = msg.msg_namelen;
    std::size_t segment = static_cast<std::size_t>(n);
    if (gro_) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
          int gso_size = 0;
          std::memcpy(&gso_size, CMSG_DATA(c), sizeof gso_size);
          // A zero size would keep the loop below from advancing.
          if (gso_size > 0) segment = static_cast<std::size_t>(gso_size);
        }
      }
    }
    // With n = 3000 and a segment of 1200 this delivers 1200, 1200 and 600 bytes. An empty
    // datagram (n = 0) delivers nothing.
    for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += segment) {
      std::size_t len = std::min(segment, static_cast<std::size_t>(n) - off);
      on_datagram(std::span<std::uint8_t>(rx_buffer_.get() + off, len), from);
    }
  }
  return true;
}

UdpSocket::SendResult UdpSocket::send_one(const SockAddr& to, std::span<const std::uint8_t> data,
                                          std::size_t segment) {
  // sendmsg takes non-const pointers but only reads the data and the address.
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))];
  msghdr msg{};
  msg.msg_name = const_cast<ngtcp2_sockaddr_union*>(&to.storage);
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (segment < data.size()) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The option carries a 16-bit size, so segment must fit in one.
    auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  }
  for (;;) {
    if (::sendmsg(socket_.native_handle(), &msg, 0) >= 0) return SendResult::kSent;
    if (errno == EINTR) continue;
    // A full device queue passes like a full socket buffer, so both tell the caller to try later.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::kBlocked;
    return SendResult::kFailed;
  }
}

UdpSocket::SendResult UdpSocket::send(const SockAddr& to, std::span<const std::uint8_t> data,
                                      std::size_t segment) {
  if (!socket_.is_open()) return SendResult::kFailed;
  // 900 bytes with a segment of 1200 are one datagram; passing their own size makes send_one()
  // leave out the segmentation message.
  if (data.size() <= segment) return send_one(to, data, data.size());
  if (gso_) {
    SendResult r = send_one(to, data, segment);
    if (r != SendResult::kFailed) return r;
    // Segmentation offload may be missing (EIO, EINVAL); fall back to one datagram per call.
    if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP) return r;
    gso_ = false;
  }
  // 2500 bytes with a segment of 1200 leave as 1200, 1200 and 100. The loop stops at the first
  // piece that is not sent, so kBlocked can follow pieces that have already left.
  for (std::size_t off = 0; off < data.size(); off += segment) {
    std::size_t len = std::min(segment, data.size() - off);
    SendResult r = send_one(to, data.subspan(off, len), len);
    if (r != SendResult::kSent) return r;
  }
  return SendResult::kSent;
}

void UdpSocket::close() {
  std::error_code ec;
  // Waits still pending complete with an error, which is how their handlers learn of the close.
  socket_.close(ec);
}

}  // namespace zor::quic::detail
