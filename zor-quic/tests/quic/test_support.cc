/*
 * Binds test endpoints on loopback, converts between text and bytes, waits on timers and relays
 * UDP datagrams between two addresses. The relay keeps its socket and settings in a state shared
 * with its receive loop, so the loop can outlast the relay object. The loop and the closing of the
 * socket run on one strand; the target is behind a mutex, and the switch and counter are atomic,
 * so other threads may use them. Destroying the relay posts the close, which aborts the pending
 * receive and ends the loop.
 */
#include "test_support.h"

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <future>

namespace zor::quic::testing {

// Equal fills give equal keys, so a test can restart an endpoint under the same identity.
SecretKeyBytes test_secret(std::uint8_t fill) {
  SecretKeyBytes secret;
  secret.fill(fill);
  return secret;
}

PublicKeyBytes public_key_of(const SecretKeyBytes& secret) {
  PublicKeyBytes pk;
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, secret.data());
  return pk;
}

std::shared_ptr<Endpoint> bind_loopback(asio::any_io_executor executor, std::uint8_t seed,
                                        std::vector<std::string> alpns,
                                        const TransportConfig& config) {
  auto ep = Endpoint::bind(executor, test_secret(seed), {{kLoopback4}}, std::move(alpns), config);
  if (!ep) {
    ADD_FAILURE() << "bind failed: " << ep.error().message();
    return nullptr;
  }
  return *ep;
}

PeerAddress address_of(const Endpoint& endpoint) {
  return PeerAddress{endpoint.public_key(), endpoint.local_endpoints()};
}

// The span only borrows: `text` must stay alive until a write that uses it has completed.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<bool> eventually(std::function<asio::awaitable<bool>()> done,
                                 std::chrono::milliseconds limit) {
  // Counts only the sleeps, not the time done() takes. A limit of 25 ms checks at 0, 10 and 20,
  // then once more after the loop.
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (co_await done()) co_return true;
    co_await sleep_for(10ms);
  }
  co_return co_await done();
}

struct UdpRelay::State {
  State(asio::any_io_executor executor, udp::endpoint client, udp::endpoint target)
      : strand(asio::make_strand(executor)), socket(strand), client(client), target(target) {}

  // Declared before the socket, which is constructed from it.
  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  udp::endpoint client;
  std::mutex mutex;
  udp::endpoint target;
  std::atomic<bool> dropping{false};
  std::atomic<std::uint64_t> forwarded{0};
};

namespace {

// Holding the pointer by value keeps the state alive as long as the loop runs.
asio::awaitable<void> pump(std::shared_ptr<UdpRelay::State> state) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    std::error_code ec;
    std::size_t n = co_await state->socket.async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !state->socket.is_open()) co_return;
    if (ec || state->dropping) continue;
    udp::endpoint to;
    {
      // Released before the send: a mutex must not stay locked across a suspension. After a change
      // of target, datagrams from the old one match neither address and are dropped.
      std::lock_guard lock(state->mutex);
      if (from == state->client) {
        to = state->target;
      } else if (from == state->target) {
        to = state->client;
      } else {
        continue;
      }
    }
    co_await state->socket.async_send_to(asio::buffer(buf.data(), n), to,
                                         asio::redirect_error(asio::use_awaitable, ec));
    ++state->forwarded;
  }
}

}  // namespace

UdpRelay::UdpRelay(asio::any_io_executor executor, udp::endpoint client, udp::endpoint target)
    : state_(std::make_shared<State>(executor, client, target)) {
  state_->socket.open(udp::v4());
  state_->socket.bind(kLoopback4);
  address_ = state_->socket.local_endpoint();
  asio::co_spawn(state_->strand, pump(state_), asio::detached);
}

UdpRelay::~UdpRelay() {
  // The captured pointer keeps the state alive until the close has run.
  asio::post(state_->strand, [state = state_] {
    std::error_code ec;
    state->socket.close(ec);
  });
}

void UdpRelay::set_target(udp::endpoint target) {
  std::lock_guard lock(state_->mutex);
  state_->target = target;
}

void UdpRelay::set_dropping(bool dropping) { state_->dropping = dropping; }

std::uint64_t UdpRelay::forwarded() const { return state_->forwarded; }

}  // namespace zor::quic::testing
