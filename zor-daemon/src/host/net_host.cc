#include "zor/daemon/host/net_host.h"

#include <utility>

#include "host/conn_road.h"
#include "pair_host/pair_host.h"
#include "zor/daemon/host/net_host_shared.h"
#include "zor/daemon/host/runtime.h"
#include "zor/net/pairing/ntp.h"
#include "zor/quic/connection/stream.h"

namespace zor::daemon {
namespace {

constexpr const char* kWorkerName = "zor-broker-net";
constexpr std::size_t kWorkers = 2;

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string HostError::to_string() const { return message; }

std::string HostError::debug_string() const {
  if (kind == Kind::kOs) {
    return "Os { code: " + std::to_string(os_error.value()) + ", message: " + quoted(message) +
           " }";
  }
  return "Custom { kind: Other, error: " + quoted(message) + " }";
}

std::expected<std::unique_ptr<NetHost>, HostError> NetHost::start(NetHostConfig config) {
  // Set before anything can fail: the latest start decides for the whole process.
  net::pairing::set_ntp_enabled(!config.bind.is_loopback());

  auto runtime = Runtime::create(kWorkers, kWorkerName);
  if (!runtime) {
    return std::unexpected(
        HostError{HostError::Kind::kOs, runtime.error().message(), runtime.error()});
  }
  auto endpoint =
      net::bind_endpoint((*runtime)->context().get_executor(), config.secret_key, config.relay_mode,
                         config.no_local_lookup, {kProtoNet, kProtoPair}, config.bind);
  if (!endpoint) {
    runtime->reset();  // its workers stop before the error is returned
    return std::unexpected(HostError::other(endpoint.error().to_string()));
  }

  std::unique_ptr<NetHost> host(new NetHost());
  host->runtime_ = std::move(*runtime);
  host->endpoint_ = std::move(*endpoint);
  host->shared_ = std::make_shared<NetHostShared>();
  host->shared_->context = &host->runtime_->context();
  // What the histories let go of comes back for the next chunks, up to all they may hold.
  quic::keep_receive_buffers(host->shared_->history_budget->limit());
  host->own_key_ = config.secret_key.public_key();
  host->handlers_ = std::make_shared<HandlerSlot>();
  host->subnets_ = std::move(config.subnets);

  Runtime::spawn(
      host->runtime_->make_strand(),
      accept_loop(AcceptContext{host->endpoint_, host->shared_, std::make_shared<PairingSlot>(),
                                host->handlers_, host->subnets_, *host->own_key_}));
  spawn_pair_host(*host->runtime_, host->endpoint_, std::move(config.relay_mode),
                  config.no_local_lookup, config.bind);
  return host;
}

NetHost::~NetHost() {
  // Peers learn at once that this node went away, rather than after their idle time-out; this
  // host's own close watchers stay silent about it.
  shared_->stopping.store(true, std::memory_order_release);
  runtime_->block_on([](std::shared_ptr<quic::Endpoint> endpoint) -> asio::awaitable<void> {
    endpoint->close();
    co_await endpoint->stats();  // runs after the close on the endpoint's strand
  }(endpoint_));
  // Every task next (their frames hold connections and the endpoint), then the rest.
  runtime_.reset();
}

void NetHost::set_handlers(HandlerBundle bundle) {
  std::lock_guard lock(handlers_->mutex);
  handlers_->bundle = std::move(bundle);
}

net::AddressRecord NetHost::addr() const { return net::endpoint_addr(*endpoint_, *own_key_); }

std::expected<DialOutcome, HostError> NetHost::dial(net::AddressRecord peer) {
  DialContext context{endpoint_,
                      shared_,
                      std::move(peer),
                      subnets_,
                      *own_key_,
                      handlers_->snapshot(),
                      own_address_json(*endpoint_, *own_key_)};
  return runtime_->block_on(dial_with_timeout(dial_timeout(), std::move(context)));
}

std::size_t NetHost::live_connection_count() const {
  std::lock_guard lock(shared_->conns_mutex);
  return shared_->conns.size();
}

StringSet NetHost::proven_subnets(std::uint64_t conn_id) const {
  std::lock_guard lock(shared_->conns_mutex);
  auto it = shared_->conns.find(conn_id);
  return it == shared_->conns.end() ? StringSet{} : it->second.proven_subnets;
}

std::chrono::milliseconds NetHost::dial_timeout() const { return shared_->exchange_timeout(); }

void NetHost::set_exchange_timeout_for_testing(std::chrono::milliseconds timeout) {
  shared_->exchange_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

}  // namespace zor::daemon
