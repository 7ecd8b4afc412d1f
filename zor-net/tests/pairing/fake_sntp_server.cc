/*
 * Plays an SNTP server on loopback UDP for one exchange, answering correctly or with a chosen
 * flaw. The constructor binds the socket and starts a thread that waits for a single request; the
 * destructor joins it. A silent server has no thread, which leaves the socket to
 * first_datagram_after. Receives give up after kWaitSecs, so a client that sends nothing cannot
 * hang the test.
 */
#include "pairing/fake_sntp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "zor/net/pairing/ntp.h"

namespace zor::net::pairing::testing {
namespace {

// Long enough for any client under a sanitizer, short enough that a test whose client never
// sends still ends.
constexpr int kWaitSecs = 10;

void set_receive_timeout(int fd, int secs) {
  timeval tv{};
  tv.tv_sec = secs;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

FakeSntpServer::FakeSntpServer(FakeReply how, std::uint64_t ntp_secs) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("fake SNTP server: socket");
  // Port 0 lets the kernel pick a free port, which getsockname then writes back into addr.
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof(addr);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("fake SNTP server: bind");
  }
  port_ = ntohs(addr.sin_port);
  set_receive_timeout(fd_, kWaitSecs);
  if (how != FakeReply::Silent)
    thread_ = std::thread([this, how, ntp_secs] { answer_one(how, ntp_secs); });
}

FakeSntpServer::~FakeSntpServer() {
  // The join comes before the close because the thread still uses fd_.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::string FakeSntpServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeSntpServer::answer_one(FakeReply how, std::uint64_t ntp_secs) {
  std::array<std::uint8_t, 64> request{};
  sockaddr_in peer{};
  socklen_t peer_len = sizeof(peer);
  const ssize_t got = ::recvfrom(fd_, request.data(), request.size(), 0,
                                 reinterpret_cast<sockaddr*>(&peer), &peer_len);
  // The buffer is larger than a packet, so an overlong request shows up as such and gets no reply;
  // neither does a timeout, where `got` is -1.
  if (got != static_cast<ssize_t>(SNTP_PACKET_LEN)) return;

  std::array<std::uint8_t, SNTP_PACKET_LEN> reply{};
  reply[0] = how == FakeReply::ClientMode ? 0x23 : 0x24;  // version 4, mode 3 or 4
  reply[1] = how == FakeReply::StratumZero ? 0 : 2;
  std::copy_n(request.begin() + 40, 8, reply.begin() + 24);  // originate = request transmit
  if (how == FakeReply::WrongOriginate) reply[31] ^= 0x01;
  const std::uint32_t secs =
      how == FakeReply::ZeroTransmit ? 0 : static_cast<std::uint32_t>(ntp_secs);
  // Big-endian: 0x01020304 is stored as 1, 2, 3, 4 in bytes 40 to 43.
  for (int i = 0; i < 4; ++i) reply[40 + i] = static_cast<std::uint8_t>(secs >> (24 - 8 * i));
  reply[44] = 0x80;  // half a second, which the client ignores
  if (how == FakeReply::StrayFirst) {
    auto stray = reply;
    // Byte 31 is the last of the originate field, so the stray differs from the valid reply that
    // follows it by one bit there.
    stray[31] ^= 0x01;
    ::sendto(fd_, stray.data(), stray.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
             peer_len);
  }
  // 43 bytes end one short of the complete transmit seconds.
  const std::size_t len = how == FakeReply::Short43 ? 43 : reply.size();
  ::sendto(fd_, reply.data(), len, 0, reinterpret_cast<const sockaddr*>(&peer), peer_len);
}

// Sends `marker` from a second socket and returns the oldest datagram waiting: the client's if it
// sent one earlier, otherwise the marker, or nothing after a timeout. Use it with a Silent server,
// where no thread competes for the datagram.
std::vector<std::uint8_t> FakeSntpServer::first_datagram_after(
    const std::vector<std::uint8_t>& marker) {
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = loopback(port_);
  ::sendto(sender, marker.data(), marker.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
  ::close(sender);
  std::vector<std::uint8_t> buffer(512);
  const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
  buffer.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return buffer;
}

// The sum is signed so that a negative offset gives a time in the past.
std::uint64_t ntp_secs_now_plus(std::int64_t offset) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(unix_now_secs()) + offset) +
         NTP_TO_UNIX_SECS;
}

}  // namespace zor::net::pairing::testing
