// Client Initials as an attacker sends them, from plain UDP sockets on any 127.0.0.0/8 address:
// a bare ngtcp2 client (no identity, no endpoint) that writes its first flight, follows a Retry
// if asked, and never completes a handshake.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zor::testkit {

// A blocking UDP socket bound to `address` (port 0).
class RawSocket {
 public:
  explicit RawSocket(const asio::ip::address_v4& address);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  asio::ip::udp::endpoint local() const;
  void send_to(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data);
  // The next datagram, or nullopt after `limit`.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

// What a Retry packet carries.
struct RetryFields {
  ngtcp2_cid scid;  // the server's new ID: the next Initial's destination ID
  std::vector<std::uint8_t> token;
};
std::optional<RetryFields> parse_retry(std::span<const std::uint8_t> datagram);

class InitialForge {
 public:
  // A client from `local` to `server` offering `alpn`; with `retry`, its first Initial goes to
  // the Retry's ID and carries the Retry's token (as a client that had received it would send).
  // A server that does not offer `alpn` refuses the handshake at once, without a pending slot.
  InitialForge(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& server,
               const std::optional<RetryFields>& retry = std::nullopt,
               const std::string& alpn = "zor-test");
  ~InitialForge();
  InitialForge(const InitialForge&) = delete;
  InitialForge& operator=(const InitialForge&) = delete;

  // The next datagram the client would send (its first flight first); empty if none.
  std::vector<std::uint8_t> next_datagram();
  // Hands the client a datagram from the server (for example a Retry).
  void receive(std::span<const std::uint8_t> datagram);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zor::testkit
