#include "support/quic_loopback.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <future>
#include <string>

namespace zor::daemon::testing {

using namespace asio::experimental::awaitable_operators;

LoopbackRuntime::LoopbackRuntime() {
  work_.emplace(io_.get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

LoopbackRuntime::~LoopbackRuntime() {
  work_.reset();
  io_.stop();
  for (std::thread& thread : threads_) thread.join();
}

void LoopbackRuntime::run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  asio::co_spawn(asio::make_strand(io_), std::move(body), [done](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "test body threw: " << e.what();
      }
    }
    done->set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "test body still running after " << limit.count() << " s";
  }
}

QuicNode bind_node(const asio::any_io_executor& executor) {
  QuicNode node{proto::NodeKey::generate(), nullptr};
  const asio::ip::udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto endpoint = quic::Endpoint::bind(executor, node.key.secret_bytes(), {{loopback}}, {kMeshAlpn},
                                       quic::TransportConfig{});
  if (!endpoint) {
    ADD_FAILURE() << "bind failed: " << endpoint.error().message();
    return node;
  }
  node.endpoint = std::move(*endpoint);
  return node;
}

asio::awaitable<std::optional<ConnectionPair>> connect_pair(const QuicNode& dialer,
                                                            const QuicNode& acceptor) {
  if (!dialer.endpoint || !acceptor.endpoint) co_return std::nullopt;
  quic::PeerAddress peer{acceptor.endpoint->public_key(), acceptor.endpoint->local_endpoints()};
  auto both = co_await (dialer.endpoint->connect(peer, kMeshAlpn) && acceptor.endpoint->accept());
  auto& dialled = std::get<0>(both);
  auto& accepted = std::get<1>(both);
  if (!dialled || !accepted) {
    ADD_FAILURE() << "connect: " << (dialled ? std::string("ok") : dialled.error().message())
                  << ", accept: " << (accepted ? std::string("ok") : accepted.error().message());
    co_return std::nullopt;
  }
  co_return ConnectionPair{*dialled, *accepted};
}

}  // namespace zor::daemon::testing
