/*
 * Runs a RelayServer on an io_context served by one thread of its own. start() binds and starts
 * the server before that thread exists, and the destructor has the same thread stop it.
 */
#include "support/in_process_relay.h"

#include <asio/post.hpp>

namespace zor::relay::testing {

std::expected<std::unique_ptr<InProcessRelay>, std::string> InProcessRelay::start(
    const testkit::TestPki& pki, const ServerLimits& limits) {
  auto credentials = ServerCredentials::load(pki.cert_file, pki.key_file);
  if (!credentials) return std::unexpected(credentials.error().message());
  std::unique_ptr<InProcessRelay> out(new InProcessRelay());
  auto server = RelayServer::listen(out->io_, {asio::ip::make_address("127.0.0.1"), 0},
                                    std::move(*credentials), limits);
  if (!server) return std::unexpected(server.error().message());
  out->server_ = std::move(*server);
  out->port_ = out->server_->local_endpoint().port();
  out->server_->start();
  out->thread_ = std::thread([relay = out.get()] { relay->io_.run(); });
  return out;
}

InProcessRelay::~InProcessRelay() {
  // Posted, so that stop() runs on the thread that runs the handlers, not beside them.
  asio::post(io_, [this] { server_->stop(); });
  thread_.join();
  server_.reset();
}

}  // namespace zor::relay::testing
