/*
 * Joins two endpoints in one process: connect() dials and then accepts, through the relay once
 * relay_between() has made one, and run_connected() runs a test body on the result.
 */
#include "loopback_pair.h"

#include <utility>

namespace zor::quic::testing {

LoopbackPair::LoopbackPair(IoRunner& runner, const Options& options)
    : acceptor(bind_loopback(runner.executor(), 1, options.alpns, options.acceptor_config)),
      dialer(bind_loopback(runner.executor(), 2, {}, options.dialer_config)),
      runner_(runner) {}

UdpRelay& LoopbackPair::relay_between() {
  // A second call destroys the earlier relay, and references to it with it.
  relay_ = std::make_unique<UdpRelay>(runner_.executor(), dialer->local_endpoints().front(),
                                      acceptor->local_endpoints().front());
  return *relay_;
}

asio::awaitable<Result<LoopbackPair::Connected>> LoopbackPair::connect() {
  PeerAddress peer = address_of(*acceptor);
  // Only the addresses change; the expected key stays the acceptor's.
  if (relay_) peer.addresses = {relay_->address()};
  auto dialed = co_await dialer->connect(std::move(peer), "zor-test/a");
  if (!dialed) co_return std::unexpected(dialed.error());
  auto accepted = co_await acceptor->accept();
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return Connected{std::move(*dialed), std::move(*accepted)};
}

void LoopbackPair::run_connected(const Body& body) {
  runner_.run([&]() -> asio::awaitable<void> {
    auto conns = co_await connect();
    CO_ASSERT_OK(conns);
    // `conns` lives in this coroutine's frame, so both references stay valid until the body
    // completes.
    co_await body(conns->dialed, conns->accepted);
  });
}

}  // namespace zor::quic::testing
