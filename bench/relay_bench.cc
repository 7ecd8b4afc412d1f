// The relay's memory per client: 1,000 clients linked to one zor-relay process (each through TLS
// and its answer to the challenge, then idle), the relay's resident size before and after.
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>
#include <future>

#include "figures.h"
#include "relay_setup.h"
#include "zor/relay/auth.h"
#include "zor/relay/frame_reader.h"
#include "zor/relay/tls_link.h"

namespace zor::bench {

namespace {

constexpr int kClients = 1000;

std::size_t resident_kib_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  fail("relay resident size", "no VmRSS line");
}

// Each client holds a descriptor here and one in the relay.
void allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct Client {
  std::unique_ptr<relay::TlsLink> link;
  std::unique_ptr<relay::FrameReader> reader;
};

asio::awaitable<relay::LinkResult<Client>> link_client(
    std::uint16_t port, std::shared_ptr<const relay::ClientTrust> trust, int index) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  std::error_code ec;
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(relay::LinkError{relay::LinkErrorCode::kClosed, ec.message()});
  auto link = relay::TlsLink::client(std::move(socket), trust, "127.0.0.1");
  if (!link) co_return std::unexpected(link.error());
  Client client{std::move(*link), std::make_unique<relay::FrameReader>(relay::Sender::kRelay)};
  if (auto ok = co_await client.link->handshake(); !ok) co_return std::unexpected(ok.error());
  auto challenge_frame = co_await client.reader->next(*client.link);
  if (!challenge_frame) co_return std::unexpected(challenge_frame.error());
  relay::Challenge challenge;
  std::copy(challenge_frame->body.begin(), challenge_frame->body.end(), challenge.begin());
  auto binding = client.link->channel_binding();
  if (!binding) co_return std::unexpected(binding.error());
  std::array<std::uint8_t, 32> secret{};
  secret[0] = static_cast<std::uint8_t>(index);
  secret[1] = static_cast<std::uint8_t>(index >> 8);
  secret[2] = 0x5a;
  std::vector<std::uint8_t> answer;
  relay::append_frame(answer, relay::FrameType::kAnswer, relay::public_key_of(secret),
                      relay::sign_answer(secret, challenge, *binding));
  if (auto ok = co_await client.link->write_all(answer); !ok) co_return std::unexpected(ok.error());
  auto welcome = co_await client.reader->next(*client.link);
  if (!welcome) co_return std::unexpected(welcome.error());
  co_return client;
}

}  // namespace

void relay_figures(Report& report) {
  allow_descriptors(4 * kClients);
  BenchRelay relay;
  auto trust = relay::ClientTrust::load(relay.ca_file());
  if (!trust) fail("relay trust", trust.error().message());
  const std::size_t before = resident_kib_of(relay.pid());

  asio::io_context io(1);
  std::vector<Client> clients;
  std::string failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kClients; ++i) {
          auto client = co_await link_client(relay.port(), *trust, i);
          if (!client) {
            failure = "client " + std::to_string(i) + ": " + client.error().message();
            co_return;
          }
          clients.push_back(std::move(*client));
        }
      },
      [](std::exception_ptr e) {
        if (e) fail("relay clients", "a task ended with an exception");
      });
  io.run();
  if (!failure.empty()) fail("relay clients", failure);
  const std::size_t after = resident_kib_of(relay.pid());
  report.add("relay_clients", kClients, "links");
  report.add("relay_kib_per_client",
             static_cast<double>(after > before ? after - before : 0) / kClients, "KiB");
  clients.clear();
}

}  // namespace zor::bench
