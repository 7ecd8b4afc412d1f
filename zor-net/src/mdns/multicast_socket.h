// One multicast DNS socket of one address family: bound to port 5353 on the wildcard address with
// address and port reuse (every responder on a host shares that port), looping its own multicast
// back (other endpoints of this host listen too), sending with a hop limit of 255 and telling
// for each datagram the interface it came in on and whether it was sent to the group.
//
//   auto socket = MulticastSocket::open(strand, Family::kIpv4);
//   socket->join(if_index);                 // 224.0.0.251 on that interface
//   socket->send(if_index, packet);         // to the group, out of that interface
//   socket->send_to(if_index, from, packet);  // to one querier alone
//
// Threads: join, receive, async_wait_readable and close on the owner's strand (or before the
// socket is shared); send from any thread while the socket is open (the owner keeps sends and
// close apart).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace zor::net::mdns {

inline constexpr std::uint16_t kMdnsPort = 5353;

enum class Family { kIpv4, kIpv6 };

std::string_view family_name(Family family);

// What one datagram said about itself.
struct Datagram {
  std::span<const std::uint8_t> bytes;
  unsigned interface_index = 0;
  // Sent to the multicast DNS group (not to this host alone).
  bool to_group = false;
  asio::ip::udp::endpoint from;
};

// Why a socket could not be opened: the step ("bind port 5353") and the system's error.
struct SocketFailure {
  std::string step;
  std::error_code error;

  // "bind port 5353: Address already in use"
  std::string text() const { return step + ": " + error.message(); }
  // The host has no such address family: nothing worth reporting.
  bool family_missing() const;
};

class MulticastSocket {
 public:
  static std::expected<std::unique_ptr<MulticastSocket>, SocketFailure> open(
      const asio::any_io_executor& strand, Family family);

  std::error_code join(unsigned interface_index);
  // One datagram to the group, out of the given interface. The system's error, if any.
  std::error_code send(unsigned interface_index, std::span<const std::uint8_t> packet);
  // One datagram to `to` alone (of the socket's family), out of the given interface.
  std::error_code send_to(unsigned interface_index, const asio::ip::udp::endpoint& to,
                          std::span<const std::uint8_t> packet);

  void async_wait_readable(std::function<void(const std::error_code&)> handler);
  // Hands each queued datagram (at most `max_reads`) to `on_datagram`; a datagram longer than
  // the largest multicast DNS message is dropped. False when the socket failed.
  bool receive(std::size_t max_reads, const std::function<void(const Datagram&)>& on_datagram);

  void close();

 private:
  MulticastSocket(asio::ip::udp::socket socket, Family family);

  asio::ip::udp::socket socket_;
  Family family_;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

}  // namespace zor::net::mdns
