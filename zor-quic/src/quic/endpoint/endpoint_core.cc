/*
 * Builds the core of an endpoint, batches the work its connections cause, and takes it down.
 * Creation checks the settings, derives the secrets and binds the sockets on the caller's thread,
 * then starts receiving on the strand. From there polls and writes are put in three lists, which a
 * drain empties in rounds until none is left, at the end of the running batch or in a handler of
 * its own. The end has two forms: close() posts an orderly close to the strand, while shutdown()
 * drops everything directly once no thread runs the io_context.
 */
#include "quic/endpoint/endpoint_core.h"

#include <sodium.h>

#include <asio/defer.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include "quic/connection/conn_impl.h"
#include "quic/endpoint/endpoint_service.h"
#include "quic/relay/relay_set.h"

namespace zor::quic::detail {

namespace {

// The stateless-reset secret is derived from the identity, so a restarted endpoint still resets
// the connections its previous run forgot.
constexpr std::string_view kResetLabel = "zor-core/quic/stateless-reset/v1";

// One batch of packets (at most 64 KiB for segmentation offload) plus the packet that ends it.
constexpr std::size_t kTxBuffer = 72 * 1024;

// GnuTLS keeps at most 8 protocols of at most 31 bytes.
constexpr std::size_t kMaxAlpns = 8;
constexpr std::size_t kMaxAlpnLength = 31;

// Replies sent without connection state, per kind and second: plenty for the peers of a node
// that restarted, too few to make the endpoint a reflector for forged packets.
constexpr std::uint32_t kStatelessRepliesPerSecond = 200;

Error invalid(std::string detail) { return Error{ErrorCode::kInvalidArgument, std::move(detail)}; }

}  // namespace

Result<std::shared_ptr<EndpointCore>> EndpointCore::create(const asio::any_io_executor& executor,
                                                           const SecretKeyBytes& secret,
                                                           std::vector<BindAddress> addresses,
                                                           std::vector<std::string> alpns,
                                                           const TransportConfig& config) {
  // sodium_init() returns 1 when the library was already initialised, so only a negative value is
  // a failure.
  if (sodium_init() < 0) return std::unexpected(invalid("libsodium cannot be initialised"));
  if (alpns.size() > kMaxAlpns) return std::unexpected(invalid("more than 8 protocols"));
  for (const auto& alpn : alpns) {
    if (alpn.empty() || alpn.size() > kMaxAlpnLength) {
      return std::unexpected(invalid("a protocol identifier must be 1 to 31 bytes"));
    }
  }
  if (addresses.empty()) return std::unexpected(invalid("no address to bind"));
  if (config.stream_receive_window == 0 || config.connection_receive_window == 0 ||
      config.stream_send_buffer == 0) {
    return std::unexpected(invalid("windows and the send buffer must be positive"));
  }
  // Zero is accepted for the keep-alive interval and the idle time-out, but not for the two
  // handshake time-outs.
  if (config.keep_alive_interval.count() < 0 || config.max_idle_timeout.count() < 0 ||
      config.handshake_timeout.count() <= 0 || config.incoming_handshake_timeout.count() <= 0) {
    return std::unexpected(invalid("time-outs must not be negative"));
  }

  // The constructor is private, which rules out make_shared. The core has to exist before the
  // sockets, as they are bound on its strand; an error return below destroys it along with the
  // sockets bound so far.
  std::shared_ptr<EndpointCore> core(new EndpointCore(executor, config));
  auto credentials = TlsCredentials::create(secret);
  if (!credentials) return std::unexpected(invalid(credentials.error()));
  core->credentials_ = std::move(*credentials);
  // A keyed hash with the label as the message and the identity secret as the key: the same
  // identity gives the same result on every run, and the label keeps it apart from values derived
  // for other uses.
  crypto_generichash(core->reset_secret_.data(), core->reset_secret_.size(),
                     reinterpret_cast<const unsigned char*>(kResetLabel.data()), kResetLabel.size(),
                     secret.data(), secret.size());
  core->alpns_ = std::move(alpns);

  for (const auto& address : addresses) {
    auto socket = UdpSocket::bind(*core->strand_, address.endpoint);
    if (!socket) {
      // A required address that fails ends the whole bind; an optional one is skipped. With a
      // required IPv4 and an optional IPv6 address on a host without IPv6, the endpoint runs on
      // one socket.
      if (address.required) {
        return std::unexpected(Error{ErrorCode::kBindFailed, socket.error()});
      }
      continue;
    }
    // The address is asked of the socket rather than copied from the request. The list is not
    // changed after create(), which is what lets any thread read it.
    core->local_.push_back((*socket)->local_endpoint());
    core->sockets_.push_back(std::move(*socket));
  }
  if (core->sockets_.empty()) {
    return std::unexpected(Error{ErrorCode::kBindFailed, "no address could be bound"});
  }

  // Registration follows the last error return, so the service only gets cores with at least one
  // bound socket.
  asio::use_service<EndpointService>(asio::query(executor, asio::execution::context)).add(core);
  // start_receiving() belongs to the strand, while create() runs on the caller's thread.
  core->post([core] {
    for (std::size_t i = 0; i < core->sockets_.size(); ++i) core->start_receiving(i);
  });
  return core;
}

EndpointCore::EndpointCore(const asio::any_io_executor& executor, const TransportConfig& config)
    : strand_(asio::make_strand(executor)),
      config_(config),
      tx_buffer_(kTxBuffer),
      version_negotiations_(kStatelessRepliesPerSecond),
      stateless_resets_(kStatelessRepliesPerSecond) {
  // Held in an optional so that shutdown() can destroy it before the strand it is built on.
  trim_.emplace(*strand_);
}

// sodium_memzero() is used because a compiler may drop a plain memset on memory that is about to
// be freed.
EndpointCore::~EndpointCore() { sodium_memzero(reset_secret_.data(), reset_secret_.size()); }

void EndpointCore::set_relays(std::unique_ptr<RelaySet> relays) {
  // Stored before the post, so the strand handler sees the set. The endpoint may close before that
  // handler runs, hence its check of closed_.
  relays_ = std::move(relays);
  post([self = shared_from_this()] {
    if (self->relays_ && !self->closed_) self->relays_->start();
  });
}

asio::any_io_executor EndpointCore::executor() const {
  // The flag is tested first because shutdown() empties strand_. Callers must be ready for an
  // executor that holds nothing.
  if (shut_down_.load(std::memory_order_acquire) || !strand_) return {};
  return *strand_;
}

bool EndpointCore::adopt_pending(const std::shared_ptr<Pending>& op) {
  // shutdown() sets its flag first and then empties the table under this mutex. An operation
  // entered before that is discarded there; one entered later sees the flag and gets false.
  std::lock_guard lock(pending_mutex_);
  pending_.emplace(op.get(), op);
  return !shut_down_.load(std::memory_order_acquire);
}

void EndpointCore::forget_pending(Pending* op) {
  // Declared before the lock so that it is destroyed after the unlock: dropping the last reference
  // runs the operation's destructor, which must not happen with the mutex held.
  std::shared_ptr<Pending> keep;
  std::lock_guard lock(pending_mutex_);
  if (auto it = pending_.find(op); it != pending_.end()) {
    keep = std::move(it->second);
    pending_.erase(it);
  }
}

void EndpointCore::defer_poll(std::shared_ptr<Pending> op) {
  deferred_polls_.push_back(std::move(op));
  schedule_drain();
}

void EndpointCore::defer_write(std::shared_ptr<ConnImpl> conn) {
  deferred_writes_.push_back(std::move(conn));
  schedule_drain();
}

void EndpointCore::defer_handshake_write(std::shared_ptr<ConnImpl> conn) {
  deferred_handshake_writes_.push_back(std::move(conn));
  schedule_drain();
}

void EndpointCore::schedule_drain() {
  // A running drain loops until the lists are empty and a posted one will find the new entry, so
  // one handler serves any number of deferrals.
  if (draining_ || drain_posted_ || shut_down_.load(std::memory_order_acquire)) return;
  drain_posted_ = true;
  // The natural continuation of the current handler: run next on this thread.
  asio::defer(*strand_, [self = shared_from_this()] {
    self->drain_posted_ = false;
    self->drain();
  });
}

void EndpointCore::drain() {
  draining_ = true;
  while (!deferred_handshake_writes_.empty() || !deferred_polls_.empty() ||
         !deferred_writes_.empty()) {
    // Each list is moved out before it is walked, because the calls may append to the member and
    // invalidate the iteration. A write queued by a poll still goes out in the same round, as the
    // writes are taken after the polls; a handshake write queued by a poll waits for the next
    // round.
    auto first = std::move(deferred_handshake_writes_);
    deferred_handshake_writes_.clear();
    for (auto& conn : first) conn->write_if_scheduled();
    auto ops = std::move(deferred_polls_);
    deferred_polls_.clear();
    for (auto& op : ops) op->poll();
    auto conns = std::move(deferred_writes_);
    deferred_writes_.clear();
    for (auto& conn : conns) conn->write_if_scheduled();
  }
  draining_ = false;
}

void EndpointCore::close() {
  post([self = shared_from_this()] { self->close_now(); });
}

void EndpointCore::close_now() {
  if (closed_) return;
  closed_ = true;
  std::vector<std::shared_ptr<ConnImpl>> conns;
  // Copied first, as closing a connection may release it and so erase it from conns_ during the
  // loop.
  for (auto& [ptr, conn] : conns_) conns.push_back(conn);
  for (auto& conn : conns) conn->close_for_endpoint();
  // The queue is emptied before the waiters wake, so that a woken accept finds no connection and
  // reports the endpoint as closed. Sockets and relays follow last, so they are still open while
  // the connections close.
  accept_queue_.clear();
  accept_waiters_.wake_all();
  for (auto& socket : sockets_) socket->close();
  if (relays_) relays_->close();
}

void EndpointCore::shutdown() {
  // Set before anything else: from here post() and schedule_drain() do nothing, so the steps below
  // cannot queue new work on the strand.
  shut_down_.store(true, std::memory_order_release);
  std::unordered_map<Pending*, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lock(pending_mutex_);
    // Taken out under the lock but discarded outside it, since a discarded operation may call
    // forget_pending(), which locks the same mutex.
    pending.swap(pending_);
  }
  for (auto& [ptr, op] : pending) op->discard();
  pending.clear();
  deferred_polls_.clear();
  deferred_writes_.clear();
  deferred_handshake_writes_.clear();

  trim_.reset();
  // Moved out so that a release() during teardown erases from the empty member and leaves this
  // loop alone.
  auto conns = std::move(conns_);
  conns_.clear();
  routes_.clear();
  reset_tokens_.clear();
  accept_queue_.clear();
  for (auto& [ptr, conn] : conns) conn->teardown();
  conns.clear();
  // Relay paths go after the connections that may point at them, and the strand goes last because
  // the sockets were bound on it.
  if (relays_) relays_->shutdown();
  sockets_.clear();
  strand_.reset();
}

void EndpointCore::incoming_ready(const std::shared_ptr<ConnImpl>& conn) {
  // Despite its name this only ends the admission, which a finished handshake needs as much as a
  // failed one: its slot becomes free for the next.
  incoming_failed(*conn);
  accept_queue_.push_back(conn);
  accept_waiters_.wake_all();
}

std::shared_ptr<ConnImpl> EndpointCore::next_accepted() {
  if (accept_queue_.empty()) return nullptr;
  auto conn = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  return conn;
}

UdpSocket* EndpointCore::socket_for(const asio::ip::udp::endpoint& remote) {
  for (auto& socket : sockets_) {
    if (socket->is_v6() == remote.address().is_v6()) return socket.get();
  }
  return nullptr;
}

std::expected<std::shared_ptr<ConnImpl>, std::string> EndpointCore::dial(
    UdpSocket& socket, const asio::ip::udp::endpoint& remote, const PublicKeyBytes& key,
    const std::string& alpn) {
  auto conn = ConnImpl::dial(*this, socket, SockAddr::from(remote), key, alpn);
  if (!conn) return conn;
  // Entered before the first write, so that a write that ends the connection finds it in the table
  // to release. The local reference keeps it alive until the return.
  conns_.emplace(conn->get(), *conn);
  (*conn)->write();
  return conn;
}

EndpointStats EndpointCore::stats() const {
  EndpointStats out;
  out.connections = conns_.size();
  out.routes = routes_.size();
  out.reset_tokens = reset_tokens_.size();
  out.retries_sent = retries_sent_;
  out.pending_handshakes = admission_.pending();
  if (relays_) relays_->count(out);
  // Only the table of operations is shared between threads; the other counts are read on the
  // strand. The number includes a stats call in progress, which StatsOp subtracts.
  std::lock_guard lock(pending_mutex_);
  out.waiting_operations = pending_.size();
  return out;
}

}  // namespace zor::quic::detail
