/*
 * Keeps an io_context running on background threads and lets a test thread hand it a coroutine and
 * block until it ends. Completion comes back through a promise, while a std::exception, a timeout
 * or a failed bind is recorded as a test failure. Binding asks for port zero, so a dialer needs
 * peer_address_of to learn the port in use.
 */
#include "support/quic_runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <future>

namespace zor::net::testing {

QuicTestRuntime::QuicTestRuntime() {
  // The guard must exist before the threads start, since run() returns at once on a context that
  // has no work.
  work_.emplace(io_.get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

QuicTestRuntime::~QuicTestRuntime() {
  work_.reset();
  // Makes run() return even with handlers still queued, so the joins wait only for handlers
  // already executing.
  io_.stop();
  for (std::thread& thread : threads_) thread.join();
}

void QuicTestRuntime::run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit) {
  // Shared with the completion handler, which can still fire after the wait below has timed out.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  asio::co_spawn(asio::make_strand(io_), std::move(body), [done](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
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

proto::NodeKey test_node_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> secret;
  secret.fill(fill);
  return proto::NodeKey::from_secret_bytes(secret);
}

std::shared_ptr<quic::Endpoint> bind_test_endpoint(asio::any_io_executor executor,
                                                   const proto::NodeKey& key,
                                                   std::vector<std::string> alpns) {
  const asio::ip::udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto endpoint = quic::Endpoint::bind(executor, key.secret_bytes(), {{loopback}}, std::move(alpns),
                                       quic::TransportConfig{});
  if (!endpoint) {
    ADD_FAILURE() << "bind failed: " << endpoint.error().message();
    return nullptr;
  }
  return *endpoint;
}

quic::PeerAddress peer_address_of(const quic::Endpoint& endpoint) {
  return quic::PeerAddress{endpoint.public_key(), endpoint.local_endpoints()};
}

}  // namespace zor::net::testing
