#include "relay_server.h"

#include <sodium.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "relay_client_state.h"
#include "zor/relay/auth.h"
#include "zor/relay/frame_reader.h"

namespace zor::relay {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

// Frames written to a link in one TLS write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Bytes read from a client at once: two largest frames, so that thousands of idle clients cost
// little.
constexpr std::size_t kReadBuffer = 2 * kMaxFrame;
// Pair choices one holder link is remembered for; past it they are made afresh.
constexpr std::size_t kMaxChoicesPerLink = 4096;

}  // namespace

struct RelayServer::Client {
  explicit Client(asio::io_context& io, const ServerLimits& limits)
      : wake(io),
        queue(limits.queue_bytes),
        budget(limits.rate, limits.burst, RateBudget::Clock::now()),
        last_heard(RateBudget::Clock::now()) {}

  std::unique_ptr<TlsLink> link;
  Key key{};
  bool registered = false;
  bool closed = false;
  asio::steady_timer wake;
  OutQueue queue;
  RateBudget budget;
  RateBudget::Clock::time_point last_heard;
  std::vector<std::pair<Key, Key>> chosen_for;

  void close() {
    closed = true;
    if (link) link->close();
    wake.cancel();
  }
};

std::size_t RelayServer::KeyHash::operator()(const Key& key) const {
  std::size_t out;
  std::memcpy(&out, key.data(), sizeof out);
  return out;
}

LinkResult<std::unique_ptr<RelayServer>> RelayServer::listen(
    asio::io_context& io, const tcp::endpoint& address,
    std::shared_ptr<const ServerCredentials> credentials, ServerLimits limits) {
  std::unique_ptr<RelayServer> server(new RelayServer(io, std::move(credentials), limits));
  std::error_code ec;
  auto fail = [&](const char* what) {
    return std::unexpected(
        LinkError{LinkErrorCode::kClosed, std::string(what) + ": " + ec.message()});
  };
  server->acceptor_.open(address.protocol(), ec);
  if (ec) return fail("open");
  if (address.address().is_v6()) server->acceptor_.set_option(asio::ip::v6_only(true), ec);
  // A restarted relay takes its port back at once, past its old links' TIME_WAIT.
  server->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  server->acceptor_.bind(address, ec);
  if (ec) return fail("bind");
  server->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return server;
}

RelayServer::RelayServer(asio::io_context& io, std::shared_ptr<const ServerCredentials> credentials,
                         ServerLimits limits)
    : io_(io), acceptor_(io), sweep_(io), credentials_(std::move(credentials)), limits_(limits) {}

RelayServer::~RelayServer() = default;

tcp::endpoint RelayServer::local_endpoint() const {
  std::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void RelayServer::start() {
  asio::co_spawn(io_, accept_loop(), asio::detached);
  asio::co_spawn(io_, sweep_loop(), asio::detached);
}

void RelayServer::stop() {
  stopped_ = true;
  std::error_code ec;
  acceptor_.close(ec);
  sweep_.cancel();
  for (auto& client : clients_) client->close();
}

asio::awaitable<void> RelayServer::accept_loop() {
  while (!stopped_) {
    std::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopped_ || !acceptor_.is_open()) co_return;
      continue;  // a failed accept (no descriptors left, a reset) spoils only that one
    }
    if (clients_.size() >= limits_.max_clients) {
      socket.close(ec);
      continue;
    }
    auto link = TlsLink::server(std::move(socket), credentials_);
    if (!link) continue;
    auto client = std::make_shared<Client>(io_, limits_);
    client->link = std::move(*link);
    clients_.push_back(client);
    asio::co_spawn(io_, serve(client), asio::detached);
  }
}

asio::awaitable<LinkResult<void>> RelayServer::authenticate(Client& client) {
  TlsLink& link = *client.link;
  if (auto ok = co_await link.handshake(); !ok) co_return ok;
  auto binding = link.channel_binding();
  if (!binding) co_return std::unexpected(binding.error());
  Challenge challenge;
  randombytes_buf(challenge.data(), challenge.size());
  std::vector<std::uint8_t> out;
  append_frame(out, FrameType::kChallenge, {}, challenge);
  if (auto ok = co_await link.write_all(out); !ok) co_return ok;

  std::array<std::uint8_t, kHeaderSize> header_bytes;
  if (auto ok = co_await link.read_exact(header_bytes); !ok) co_return ok;
  auto header = decode_header(Sender::kClient, header_bytes);
  if (!header) co_return std::unexpected(header.error());
  if (header->type != FrameType::kAnswer) {
    co_return std::unexpected(LinkError{LinkErrorCode::kUnexpectedFrame, {}});
  }
  std::array<std::uint8_t, kKeySize + kSignatureSize> answer;
  if (auto ok = co_await link.read_exact(answer); !ok) co_return ok;
  const Frame frame = split_payload(FrameType::kAnswer, answer);
  if (!verify_answer(frame.key.first<kKeySize>(), frame.body.first<kSignatureSize>(), challenge,
                     *binding)) {
    co_return std::unexpected(LinkError{LinkErrorCode::kBadAnswer, {}});
  }
  std::copy(frame.key.begin(), frame.key.end(), client.key.begin());
  // Held before the client hears it is welcome, so that nothing sent to it after that is
  // answered with Gone.
  add_holder(client);
  out.clear();
  append_frame(out, FrameType::kWelcome, {}, {});
  co_return co_await link.write_all(out);
}

asio::awaitable<void> RelayServer::serve(std::shared_ptr<Client> client) {
  asio::steady_timer limit(io_, limits_.handshake_timeout);
  std::error_code timer_ec;
  auto done = co_await (authenticate(*client) ||
                        limit.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
  const bool authed = done.index() == 0 && std::get<0>(done).has_value();
  if (authed && !client->closed) {
    asio::co_spawn(io_, write_loop(client), asio::detached);
    FrameReader reader(Sender::kClient, kReadBuffer);
    for (;;) {
      auto frame = co_await reader.next(*client->link);
      if (!frame || client->closed) break;
      client->last_heard = RateBudget::Clock::now();
      switch (frame->type) {
        case FrameType::kSend:
          forward(*client, *frame);
          break;
        case FrameType::kPing:
          enqueue(*client, FrameType::kPong, {}, frame->body);
          break;
        case FrameType::kPong:
          break;
        default:
          // An answer again: a client speaks it once.
          client->close();
          break;
      }
    }
  }
  remove(*client);
}

asio::awaitable<void> RelayServer::write_loop(std::shared_ptr<Client> client) {
  std::vector<std::uint8_t> batch;
  while (!client->closed) {
    if (client->queue.empty()) {
      client->wake.expires_at(asio::steady_timer::time_point::max());
      std::error_code ec;
      co_await client->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    batch.clear();
    client->queue.take(batch, kWriteBatch);
    if (!co_await client->link->write_all(batch)) break;
  }
  client->close();
}

asio::awaitable<void> RelayServer::sweep_loop() {
  while (!stopped_) {
    sweep_.expires_after(limits_.idle_timeout / 4);
    std::error_code ec;
    co_await sweep_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) co_return;
    const auto now = RateBudget::Clock::now();
    for (auto& client : clients_) {
      if (client->registered && now - client->last_heard > limits_.idle_timeout) client->close();
    }
  }
}

void RelayServer::enqueue(Client& to, FrameType type, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> body) {
  if (to.closed) return;
  std::vector<std::uint8_t> frame;
  frame.reserve(kHeaderSize + key.size() + body.size());
  append_frame(frame, type, key, body);
  const bool was_empty = to.queue.empty();
  if (to.queue.push(std::move(frame)) && was_empty) to.wake.cancel();
}

void RelayServer::forward(Client& from, const Frame& frame) {
  if (!from.budget.take(frame.body.size(), RateBudget::Clock::now())) return;
  Key receiver;
  std::copy(frame.key.begin(), frame.key.end(), receiver.begin());
  Client* to = holder_for(from, receiver);
  if (to == nullptr) {
    enqueue(from, FrameType::kGone, receiver, {});
    return;
  }
  enqueue(*to, FrameType::kReceive, from.key, frame.body);
}

RelayServer::Client* RelayServer::holder_for(Client& from, const Key& receiver) {
  auto it = holders_.find(receiver);
  if (it == holders_.end() || it->second.empty()) return nullptr;
  if (it->second.size() == 1) return it->second.front();
  const auto pair = std::make_pair(from.key, receiver);
  if (auto chosen = choices_.find(pair); chosen != choices_.end()) return chosen->second;
  Client* holder = it->second[randombytes_uniform(static_cast<std::uint32_t>(it->second.size()))];
  if (holder->chosen_for.size() >= kMaxChoicesPerLink) {
    for (const auto& old : holder->chosen_for) choices_.erase(old);
    holder->chosen_for.clear();
  }
  choices_.emplace(pair, holder);
  holder->chosen_for.push_back(pair);
  return holder;
}

void RelayServer::add_holder(Client& client) {
  client.registered = true;
  holders_[client.key].push_back(&client);
}

void RelayServer::remove(Client& client) {
  client.close();
  if (client.registered) {
    client.registered = false;
    auto it = holders_.find(client.key);
    if (it != holders_.end()) {
      std::erase(it->second, &client);
      if (it->second.empty()) holders_.erase(it);
    }
    for (const auto& pair : client.chosen_for) {
      if (auto chosen = choices_.find(pair);
          chosen != choices_.end() && chosen->second == &client) {
        choices_.erase(chosen);
      }
    }
    client.chosen_for.clear();
  }
  std::erase_if(clients_, [&](const auto& c) { return c.get() == &client; });
}

}  // namespace zor::relay
