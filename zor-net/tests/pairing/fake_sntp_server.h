// A one-shot SNTP server on 127.0.0.1 with a system-chosen port, for tests of the SNTP client.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zor::net::pairing::testing {

enum class FakeReply {
  Good,            // a proper server reply
  WrongOriginate,  // originate timestamp not the request's transmit timestamp
  ClientMode,      // mode 3 instead of 4
  StratumZero,     // kiss-o'-death style stratum
  ZeroTransmit,    // transmit seconds of 0
  Short43,         // only 43 bytes
  StrayFirst,      // a reply with the wrong originate timestamp, then a proper one
  Silent,          // never answers and never reads
};

class FakeSntpServer {
 public:
  // Answers the first request it receives as `how` says, with `ntp_secs` (taken modulo 2^32)
  // as the transmit seconds. The answering thread waits a bounded time for that request.
  FakeSntpServer(FakeReply how, std::uint64_t ntp_secs);
  ~FakeSntpServer();
  FakeSntpServer(const FakeSntpServer&) = delete;
  FakeSntpServer& operator=(const FakeSntpServer&) = delete;

  // "127.0.0.1:<port>"
  std::string address() const;
  std::uint16_t port() const { return port_; }

  // For a Silent server: sends `marker` to it from another socket and returns the first datagram
  // found waiting, which is the marker unless something was sent to the server before it.
  std::vector<std::uint8_t> first_datagram_after(const std::vector<std::uint8_t>& marker);

 private:
  void answer_one(FakeReply how, std::uint64_t ntp_secs);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The transmit seconds of an NTP reply sent `offset` seconds ahead of the system clock now.
std::uint64_t ntp_secs_now_plus(std::int64_t offset);

}  // namespace zor::net::pairing::testing
