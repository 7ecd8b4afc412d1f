/*
 * Starts the relay under test, links clients to it and reads its memory use from outside. The
 * relay's constructor makes credentials, then launches the program with them; callers pass its
 * port and CA file on to each link, and its pid to the memory reading. Setup failures go to
 * fail(), while a failed link comes back as an error for the caller to judge.
 */
#include "relay_setup.h"

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>

#include "bench_util.h"
#include "zor/relay/auth.h"
#include "zor/relay/client_handshake.h"

namespace zor::bench {

BenchRelay::BenchRelay(const std::vector<std::string>& extra) {
  auto pki = testkit::make_test_pki(dir_.path(), {"127.0.0.1"});
  if (!pki) fail("relay certificate", pki.error());
  pki_ = *pki;
  // Port 0 lets the system pick a free port, so the URL can be built only once the process reports
  // it.
  std::vector<std::string> args = {"--listen",     "127.0.0.1:0", "--cert",
                                   pki_.cert_file, "--key",       pki_.key_file};
  args.insert(args.end(), extra.begin(), extra.end());
  auto process = testkit::RelayProcess::start(ZOR_RELAY_PROGRAM, args);
  if (!process) fail("relay", process.error());
  process_ = std::move(*process);
  url_ = "https://127.0.0.1:" + std::to_string(process_->port());
}

asio::awaitable<relay::LinkResult<BenchClient>> link_client(
    std::uint16_t port, std::shared_ptr<const relay::ClientTrust> trust,
    std::array<std::uint8_t, 32> secret, std::string source) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  // Binds before connecting so the relay sees `source` as the peer address; port 0 leaves the port
  // to the system. Text that is no address throws here instead of setting `ec`.
  if (!ec) socket.bind({asio::ip::make_address(source), 0}, ec);
  if (!ec) {
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                  asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return std::unexpected(relay::LinkError{relay::LinkErrorCode::kClosed, ec.message()});
  auto link = relay::TlsLink::client(std::move(socket), std::move(trust), "127.0.0.1");
  if (!link) co_return std::unexpected(link.error());
  BenchClient client{std::move(*link), std::make_unique<relay::FrameReader>(relay::Sender::kRelay),
                     relay::public_key_of(secret)};
  if (auto ok = co_await relay::client_handshake(*client.link, *client.reader,
                                                 relay::honest_answer(secret));
      !ok) {
    co_return std::unexpected(ok.error());
  }
  co_return client;
}

std::size_t resident_kib_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of "VmRSS:"; strtoull passes over the blanks and stops at the unit,
    // so "VmRSS:  5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  // Also reached when the process is gone: the file does not open and the loop never runs.
  fail("relay resident size", "no VmRSS line");
}

}  // namespace zor::bench
