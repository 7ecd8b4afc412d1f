// One bound UDP socket of an endpoint, with the batching that makes QUIC fast on Linux: several
// equal-sized datagrams leave in one sendmsg (UDP_SEGMENT, "GSO"), and the kernel may hand over
// several received datagrams in one recvmsg (UDP_GRO), split again here.
//
// A relay link presents itself to connections as one more socket of this kind (relay_path.h):
// what a connection calls on its path's socket is virtual for that reason.
//
// Strand only: the socket's executor is the endpoint's strand.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace zor::quic::detail {

// A socket address in the form ngtcp2 wants.
struct SockAddr {
  ngtcp2_sockaddr_union storage{};
  ngtcp2_socklen len = 0;

  static SockAddr from(const asio::ip::udp::endpoint& ep);
  static SockAddr from(const ngtcp2_addr& addr);
  asio::ip::udp::endpoint to_endpoint() const;
  ngtcp2_addr as_ngtcp2() const {
    return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(&storage.sa), len};
  }
};

asio::ip::udp::endpoint endpoint_of(const ngtcp2_addr& addr);

class UdpSocket {
 public:
  // Binds with IPV6_V6ONLY on IPv6 and without address reuse. The error text names the address
  // and the system's reason.
  static std::expected<std::unique_ptr<UdpSocket>, std::string> bind(
      const asio::any_io_executor& strand, const asio::ip::udp::endpoint& address);

  virtual ~UdpSocket() = default;

  const asio::ip::udp::endpoint& local_endpoint() const { return local_; }
  const SockAddr& local_addr() const { return local_addr_; }
  bool is_v6() const { return local_.address().is_v6(); }

  // Waits until datagrams can be read; the handler runs on the strand.
  void async_wait_readable(std::function<void(const std::error_code&)> handler);
  virtual void async_wait_writable(std::function<void(const std::error_code&)> handler);

  // Reads what is queued, up to `max_reads` system calls, and hands each datagram to `on_datagram`
  // with the sender. Returns false when the socket failed (other than "nothing to read").
  using DatagramFn = std::function<void(std::span<std::uint8_t>, const SockAddr& from)>;
  bool receive(std::size_t max_reads, const DatagramFn& on_datagram);

  enum class SendResult { kSent, kBlocked, kFailed };
  // Sends `data` as datagrams of `segment` bytes (the last may be shorter) to `to`.
  virtual SendResult send(const SockAddr& to, std::span<const std::uint8_t> data,
                          std::size_t segment);

  virtual void close();

  // The relay's URL when the socket is a relay link; its addresses are then stand-ins.
  virtual const std::string* relay_url() const { return nullptr; }
  // Keeps what `remote` stands for (a relay path's stand-in) while a connection uses it, until
  // the returned value goes; nothing to keep for a kernel socket.
  virtual std::shared_ptr<void> hold(const SockAddr& /*remote*/) { return nullptr; }

 protected:
  // A socket without a kernel socket of its own, known by a stand-in local address.
  UdpSocket(const asio::any_io_executor& strand, const asio::ip::udp::endpoint& stand_in);

 private:
  UdpSocket(asio::ip::udp::socket socket, asio::ip::udp::endpoint local);
  SendResult send_one(const SockAddr& to, std::span<const std::uint8_t> data, std::size_t segment);

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
  SockAddr local_addr_;
  bool gso_ = true;
  bool gro_ = false;
  std::unique_ptr<std::uint8_t[]> rx_buffer_;
};

}  // namespace zor::quic::detail
