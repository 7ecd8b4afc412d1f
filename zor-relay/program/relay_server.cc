#include "relay_server.h"

#include <sodium.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>

#include "rate_budget.h"
#include "zor/relay/auth.h"
#include "zor/relay/frame_reader.h"
#include "zor/relay/write_queue.h"

namespace zor::relay {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

// Frames written to a link in one TLS write, and so in one turn of its writer.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Bytes read from a client at once: two largest frames, so that thousands of idle clients cost
// little.
constexpr std::size_t kReadBuffer = 2 * kMaxFrame;
// Bytes of frames one link's reader serves before it lets the others have the thread; and frames,
// so that a stream of tiny frames buys no more of the thread than one turn of full ones (64 KiB
// is 31 largest frames, 54 of a usual 1,200-byte datagram).
constexpr std::size_t kTurnBytes = 64 * 1024;
constexpr std::size_t kTurnFrames = 64;
// How long accepting rests when the system has no descriptor (or memory) for a new connection:
// retrying at once would only burn the processor until a link ends.
constexpr std::chrono::milliseconds kAcceptPause{100};

bool out_of_resources(const std::error_code& ec) {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::no_buffer_space || ec == std::errc::not_enough_memory;
}

}  // namespace

struct RelayServer::Client {
  Client(asio::io_context& io, const ServerLimits& limits, const base::Source& source,
         std::uint64_t serial)
      : source(source),
        serial(serial),
        wake(io),
        pause(io),
        queue(limits.queue_bytes),
        budget(limits.rate, limits.burst, RateBudget::Clock::now()),
        last_heard(RateBudget::Clock::now()) {}

  std::unique_ptr<TlsLink> link;
  base::Source source;
  // Names the link in the holder ranking; never reused.
  std::uint64_t serial;
  // Its place in clients_.
  std::size_t index = 0;
  Key key{};
  // Of `key`, once authenticated: picks its holder among those of each key it sends to.
  std::uint64_t key_hash = 0;
  // Counted against the handshake caps until it authenticates or ends.
  bool pending = true;
  // Counted against the client caps, and a holder of its key.
  bool registered = false;
  bool closed = false;
  asio::steady_timer wake;
  asio::steady_timer pause;
  WriteQueue queue;
  RateBudget budget;
  RateBudget::Clock::time_point last_heard;

  void close() {
    closed = true;
    if (link) link->close();
    wake.cancel();
    pause.cancel();
  }
};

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
    : io_(io),
      acceptor_(io),
      sweep_(io),
      accept_pause_(io),
      credentials_(std::move(credentials)),
      limits_(limits),
      pending_(limits.max_pending, limits.max_pending_per_source),
      authenticated_(limits.max_clients, limits.max_clients_per_source),
      holders_(limits.max_links_per_key),
      memory_(io.get_executor()) {}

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
  accept_pause_.cancel();
  // A pending give-back would hold the io_context's run() for its quiet second.
  memory_.stop();
  for (auto& client : clients_) client->close();
}

asio::awaitable<void> RelayServer::accept_loop() {
  while (!stopped_) {
    std::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopped_ || !acceptor_.is_open()) co_return;
      if (out_of_resources(ec)) {
        accept_pause_.expires_after(kAcceptPause);
        co_await accept_pause_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;  // a reset before the accept spoils only that one
    }
    const auto peer = socket.remote_endpoint(ec);
    const base::Source source = base::source_of(peer.address());
    // Closed at once when refused: the client reads that the relay closed before the TLS
    // handshake, and nothing here is spent on it. The client caps are checked once the client
    // has answered: a full table may still take it, in place of another, or in place of its own
    // old link when it reconnects.
    const auto room = pending_.room_for(source);
    if (ec || room.refused) {
      socket.close(ec);
      continue;
    }
    auto client = std::make_shared<Client>(io_, limits_, source, next_serial_++);
    auto link = TlsLink::server(std::move(socket), credentials_);
    if (!link) continue;
    if (room.from) {
      // The oldest handshake of the source holding the most.
      Client& oldest = *pending_.entries(*room.from).front();
      end_pending(oldest);
      oldest.close();
    }
    pending_.add(source, client.get());
    client->link = std::move(*link);
    client->index = clients_.size();
    clients_.push_back(client);
    memory_.table_size(clients_.size());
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

  // A client answers at once; one through TLS that keeps silent holds its slot only briefly.
  asio::steady_timer answer_limit(io_, limits_.answer_timeout);
  std::error_code ec;
  auto answered = co_await (read_answer(client) ||
                            answer_limit.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (answered.index() != 0) co_return std::unexpected(LinkError{LinkErrorCode::kClosed, {}});
  auto& answer = std::get<0>(answered);
  if (!answer) co_return std::unexpected(answer.error());
  const Frame frame = split_payload(FrameType::kAnswer, *answer);
  if (!verify_answer(frame.key.first<kKeySize>(), frame.body.first<kSignatureSize>(), challenge,
                     *binding)) {
    co_return std::unexpected(LinkError{LinkErrorCode::kBadAnswer, {}});
  }
  // Displaced while its answer waited to be read: nothing to make room for.
  if (client.closed) co_return std::unexpected(LinkError{LinkErrorCode::kClosed, {}});
  std::copy(frame.key.begin(), frame.key.end(), client.key.begin());
  client.key_hash = base::keyed_hash(client.key);
  end_pending(client);
  // Held before the client hears it is welcome, so that nothing sent to it after that is
  // answered with Gone.
  if (!admit(client)) co_return std::unexpected(LinkError{LinkErrorCode::kRefused, {}});
  out.clear();
  append_frame(out, FrameType::kWelcome, {}, {});
  co_return co_await link.write_all(out);
}

asio::awaitable<LinkResult<std::array<std::uint8_t, kKeySize + kSignatureSize>>>
RelayServer::read_answer(Client& client) {
  TlsLink& link = *client.link;
  std::array<std::uint8_t, kHeaderSize> header_bytes;
  if (auto ok = co_await link.read_exact(header_bytes); !ok) co_return std::unexpected(ok.error());
  auto header = decode_header(Sender::kClient, header_bytes);
  if (!header) co_return std::unexpected(header.error());
  if (header->type != FrameType::kAnswer) {
    co_return std::unexpected(LinkError{LinkErrorCode::kUnexpectedFrame, {}});
  }
  std::array<std::uint8_t, kKeySize + kSignatureSize> answer;
  if (auto ok = co_await link.read_exact(answer); !ok) co_return std::unexpected(ok.error());
  co_return answer;
}

bool RelayServer::admit(Client& client) {
  // Newest wins: a key's oldest link makes room for its newest.
  if (Client* oldest = holders_.oldest_if_full(client.key)) displace(*oldest);
  auto room = authenticated_.room_for(client.source);
  if (room.refused) {
    // A client that reconnects from where it was takes the place of its old link, though its
    // source holds its share.
    const auto links = holders_.links(client.key);
    auto old = std::find_if(links.begin(), links.end(), [&](const Client* link) {
      return link->source.narrow == client.source.narrow;
    });
    if (old == links.end()) return false;
    displace(**old);
    room = authenticated_.room_for(client.source);
    if (room.refused) return false;
  }
  if (room.from) displace(idle_longest(*room.from));
  authenticated_.add(client.source, &client);
  holders_.add(client.key, &client);
  client.registered = true;
  return true;
}

RelayServer::Client& RelayServer::idle_longest(const base::SourceKey& source) {
  Client* idlest = nullptr;
  for (Client* link : authenticated_.entries(source)) {
    if (idlest == nullptr || link->last_heard < idlest->last_heard) idlest = link;
  }
  return *idlest;
}

void RelayServer::displace(Client& client) {
  unregister(client);
  client.close();
}

asio::awaitable<void> RelayServer::handshake_deadline(Client& client) {
  const auto hello = std::min(limits_.hello_timeout, limits_.handshake_timeout);
  asio::steady_timer limit(io_, hello);
  std::error_code ec;
  co_await limit.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !client.link->hello_seen()) co_return;
  limit.expires_after(limits_.handshake_timeout - hello);
  co_await limit.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> RelayServer::serve(std::shared_ptr<Client> client) {
  auto done = co_await (authenticate(*client) || handshake_deadline(*client));
  const bool authed = done.index() == 0 && std::get<0>(done).has_value();
  if (authed && !client->closed) {
    asio::co_spawn(io_, write_loop(client), asio::detached);
    co_await serve_frames(*client);
  }
  remove(*client);
}

asio::awaitable<void> RelayServer::serve_frames(Client& client) {
  FrameReader reader(Sender::kClient, kReadBuffer);
  std::size_t turn = 0;
  std::size_t turn_frames = 0;
  while (!client.closed) {
    if (turn >= kTurnBytes || turn_frames >= kTurnFrames) {
      turn = 0;
      turn_frames = 0;
      co_await asio::post(io_, asio::use_awaitable);
      continue;
    }
    if (!reader.ready()) {
      // What the client sends next stays in its socket, and TCP slows it down, until its
      // budget is out of debt.
      if (const auto debt = client.budget.debt(RateBudget::Clock::now()); debt.count() > 0) {
        client.pause.expires_after(debt);
        std::error_code ec;
        co_await client.pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        turn = 0;
        turn_frames = 0;
        continue;
      }
    }
    auto frame = co_await reader.next(*client.link);
    if (!frame || client.closed) break;
    const std::size_t size = kHeaderSize + frame->key.size() + frame->body.size();
    turn += size;
    ++turn_frames;
    client.last_heard = RateBudget::Clock::now();
    client.budget.take(size, client.last_heard);
    switch (frame->type) {
      case FrameType::kSend:
        forward(client, *frame);
        break;
      case FrameType::kPing:
        enqueue(client, FrameType::kPong, {}, frame->body);
        break;
      case FrameType::kPong:
        break;
      default:
        // An answer again: a client speaks it once.
        client.close();
        break;
    }
  }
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
    // A fast reader's socket always takes more: let the other links have the thread.
    if (!client->queue.empty()) co_await asio::post(io_, asio::use_awaitable);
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
  const bool was_empty = to.queue.empty();
  if (to.queue.push(type, key, body) && was_empty) to.wake.cancel();
}

void RelayServer::forward(Client& from, const Frame& frame) {
  Key receiver;
  std::copy(frame.key.begin(), frame.key.end(), receiver.begin());
  Client* to = holders_.holder(receiver, from.key_hash);
  if (to == nullptr) {
    enqueue(from, FrameType::kGone, receiver, {});
    return;
  }
  enqueue(*to, FrameType::kReceive, from.key, frame.body);
}

void RelayServer::unregister(Client& client) {
  if (!client.registered) return;
  client.registered = false;
  authenticated_.remove(&client);
  holders_.remove(client.key, &client);
}

void RelayServer::end_pending(Client& client) {
  if (!client.pending) return;
  client.pending = false;
  pending_.remove(&client);
}

void RelayServer::remove(Client& client) {
  client.close();
  end_pending(client);
  unregister(client);
  // Its place goes to the last one.
  const std::size_t at = client.index;
  if (at < clients_.size() && clients_[at].get() == &client) {
    if (at + 1 < clients_.size()) {
      clients_[at] = std::move(clients_.back());
      clients_[at]->index = at;
    }
    clients_.pop_back();
  }
  memory_.table_size(clients_.size());
}

}  // namespace zor::relay
