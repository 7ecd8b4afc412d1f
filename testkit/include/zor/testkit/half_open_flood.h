// Half-open handshakes as a flood sends them: fresh client Initials from 127.0.0.2 at a steady
// rate, on a thread of their own, never answering what comes back (a Retry included). The
// handshake-flood benchmark figure runs under it, and a test checks that its Initials reach a
// handshake.
//
//   HalfOpenFlood flood(acceptor->local_endpoints().front(), 1000, "zor-bench");
//   ... measure ...
//   const double rate = flood.stop();   // Initials a second actually sent
#pragma once

#include <asio/ip/udp.hpp>
#include <atomic>
#include <string>
#include <thread>

namespace zor::testkit {

class HalfOpenFlood {
 public:
  // Starts at once. `alpn` is the one the acceptor offers, so that each Initial takes a pending
  // handshake (or draws a Retry) rather than being refused outright.
  HalfOpenFlood(asio::ip::udp::endpoint target, int per_second, std::string alpn);
  ~HalfOpenFlood();
  HalfOpenFlood(const HalfOpenFlood&) = delete;
  HalfOpenFlood& operator=(const HalfOpenFlood&) = delete;

  // Stops the flood and returns the rate it kept, in Initials a second (0 when 127.0.0.2 could
  // not be bound). Idempotent.
  double stop();

 private:
  void send(asio::ip::udp::endpoint target, int per_second, std::string alpn);

  std::atomic<bool> stop_{false};
  double rate_ = 0;
  std::thread thread_;
};

}  // namespace zor::testkit
