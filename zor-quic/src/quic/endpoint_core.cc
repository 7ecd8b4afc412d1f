/*
 * Runs one QUIC endpoint: binds its sockets, hands each received datagram to the right connection,
 * and owns the connections it dials or accepts. A datagram goes from on_readable() to
 * handle_datagram(), which tries the known connection IDs first, then a new incoming connection or
 * a stateless reset. routes_ and reset_tokens_ hold raw pointers to connections that conns_ keeps
 * alive, so release() clears a connection from all three. These maps have no lock and rely on the
 * strand; pending_ has a mutex and shut_down_ is atomic.
 */
#include "quic/endpoint_core.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic/conn_impl.h"
#include "quic/endpoint_service.h"

namespace zor::quic::detail {

namespace {

// The stateless-reset secret is derived from the identity, so a restarted endpoint still resets
// the connections its previous run forgot.
constexpr std::string_view kResetLabel = "zor-core/quic/stateless-reset/v1";

// Datagram reads per wake-up: enough to amortise the wait, few enough that ACKs leave promptly.
constexpr std::size_t kReadsPerWakeup = 16;

// Connections that are in their handshake or wait to be accepted; Initials beyond this are
// dropped until the application catches up.
constexpr std::size_t kMaxIncoming = 128;

// One batch of packets (at most 64 KiB for segmentation offload) plus the packet that ends it.
constexpr std::size_t kTxBuffer = 72 * 1024;

// GnuTLS keeps at most 8 protocols of at most 31 bytes.
constexpr std::size_t kMaxAlpns = 8;
constexpr std::size_t kMaxAlpnLength = 31;

Error invalid(std::string detail) { return Error{ErrorCode::kInvalidArgument, std::move(detail)}; }

}  // namespace

// Checks the arguments before binding anything, and registers the core and starts receiving only
// once at least one socket is bound. An early return drops the only reference, which destroys the
// half-built core and its sockets.
Result<std::shared_ptr<EndpointCore>> EndpointCore::create(const asio::any_io_executor& executor,
                                                           const SecretKeyBytes& secret,
                                                           std::vector<BindAddress> addresses,
                                                           std::vector<std::string> alpns,
                                                           const TransportConfig& config) {
  if (sodium_init() < 0) return std::unexpected(invalid("libsodium cannot be initialised"));
  if (alpns.size() > kMaxAlpns) return std::unexpected(invalid("more than 8 protocols"));
  for (const auto& alpn : alpns) {
    if (alpn.empty() || alpn.size() > kMaxAlpnLength) {
      return std::unexpected(invalid("a protocol identifier must be 1 to 31 bytes"));
    }
  }
  if (addresses.empty()) return std::unexpected(invalid("no address to bind"));

  std::shared_ptr<EndpointCore> core(new EndpointCore(executor, config));
  auto credentials = TlsCredentials::create(secret);
  if (!credentials) return std::unexpected(invalid(credentials.error()));
  core->credentials_ = std::move(*credentials);
  // The label is the hashed input and the identity secret is the key, so the same identity gives
  // the same reset secret on each run.
  crypto_generichash(core->reset_secret_.data(), core->reset_secret_.size(),
                     reinterpret_cast<const unsigned char*>(kResetLabel.data()), kResetLabel.size(),
                     secret.data(), secret.size());
  core->alpns_ = std::move(alpns);

  for (const auto& address : addresses) {
    auto socket = UdpSocket::bind(*core->strand_, address.endpoint);
    if (!socket) {
      // An optional address may fail, for example IPv6 on a host without it; the check after the
      // loop only asks for one bound socket.
      if (address.required) {
        return std::unexpected(Error{ErrorCode::kBindFailed, socket.error()});
      }
      continue;
    }
    core->local_.push_back((*socket)->local_endpoint());
    core->sockets_.push_back(std::move(*socket));
  }
  if (core->sockets_.empty()) {
    return std::unexpected(Error{ErrorCode::kBindFailed, "no address could be bound"});
  }

  // Registered before the first wait starts, so a context that goes down with waits outstanding
  // can find the core.
  asio::use_service<EndpointService>(asio::query(executor, asio::execution::context)).add(core);
  core->post([core] {
    for (std::size_t i = 0; i < core->sockets_.size(); ++i) core->start_receiving(i);
  });
  return core;
}

EndpointCore::EndpointCore(const asio::any_io_executor& executor, const TransportConfig& config)
    : strand_(asio::make_strand(executor)), config_(config), tx_buffer_(kTxBuffer) {}

// Unlike a plain memset just before the object dies, this call is not optimised away.
EndpointCore::~EndpointCore() { sodium_memzero(reset_secret_.data(), reset_secret_.size()); }

asio::any_io_executor EndpointCore::executor() const {
  // Empty after shutdown, so callers must test the result. The flag is read first because
  // shutdown() sets it before it resets strand_.
  if (shut_down_.load(std::memory_order_acquire) || !strand_) return {};
  return *strand_;
}

bool EndpointCore::adopt_pending(const std::shared_ptr<Pending>& op) {
  std::lock_guard lock(pending_mutex_);
  pending_.emplace(op.get(), op);
  // shutdown() sets the flag before it takes this mutex. An operation added before its swap is
  // discarded by it; one added after the swap is sure to see the flag and gets false. The
  // operation is in the map either way.
  return !shut_down_.load(std::memory_order_acquire);
}

void EndpointCore::forget_pending(Pending* op) {
  // Declared before the lock and so destroyed after it: if this was the last reference, the
  // operation's destructor runs without the mutex held.
  std::shared_ptr<Pending> keep;
  std::lock_guard lock(pending_mutex_);
  if (auto it = pending_.find(op); it != pending_.end()) {
    keep = std::move(it->second);
    pending_.erase(it);
  }
}

void EndpointCore::defer_poll(std::shared_ptr<Pending> op) {
  deferred_polls_.push_back(std::move(op));
  // One posted drain serves all operations queued before it runs.
  if (drain_posted_) return;
  drain_posted_ = true;
  post([self = shared_from_this()] { self->drain_polls(); });
}

void EndpointCore::drain_polls() {
  // The flag is cleared and the list taken before polling, so a poll that defers again posts a new
  // drain and does not change the list being walked.
  drain_posted_ = false;
  auto ops = std::move(deferred_polls_);
  deferred_polls_.clear();
  for (auto& op : ops) op->poll();
}

void EndpointCore::close() {
  post([self = shared_from_this()] { self->close_now(); });
}

void EndpointCore::close_now() {
  if (closed_) return;
  closed_ = true;
  // Walking a copy lets release() erase from conns_ during the loop and keeps each connection
  // alive until it ends.
  std::vector<std::shared_ptr<ConnImpl>> conns;
  for (auto& [ptr, conn] : conns_) conns.push_back(conn);
  for (auto& conn : conns) conn->close_for_endpoint();
  accept_queue_.clear();
  accept_waiters_.wake_all();
  // Closed last, so what the connections send while closing still finds an open socket. The
  // objects stay in sockets_, because connections were given references to them.
  for (auto& socket : sockets_) socket->close();
}

// Works in place rather than through post(), since the context going down will run no more
// handlers. Operations go first, then the connections, then the sockets, and last the strand the
// sockets were created on.
void EndpointCore::shutdown() {
  shut_down_.store(true, std::memory_order_release);
  std::unordered_map<Pending*, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lock(pending_mutex_);
    pending.swap(pending_);
  }
  // The mutex is free by now, so discard() can lead to forget_pending() without a deadlock.
  for (auto& [ptr, op] : pending) op->discard();
  pending.clear();
  deferred_polls_.clear();

  // Emptying the members before teardown() means that a release() from inside it finds nothing
  // left to erase, and the local map stays unchanged while it is walked.
  auto conns = std::move(conns_);
  conns_.clear();
  routes_.clear();
  reset_tokens_.clear();
  accept_queue_.clear();
  for (auto& [ptr, conn] : conns) conn->teardown();
  conns.clear();
  sockets_.clear();
  strand_.reset();
}

// Arms a single wait; on_readable() arms the next. The handler holds only a weak pointer, so a
// waiting socket does not keep the endpoint alive, and an error such as the cancellation on close
// ends the receiving.
void EndpointCore::start_receiving(std::size_t index) {
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  sockets_[index]->async_wait_readable([weak, index](const std::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_readable(index);
  });
}

void EndpointCore::on_readable(std::size_t index) {
  if (closed_) return;
  // Keeps the core alive in case handling a datagram drops the last outside reference.
  auto self = shared_from_this();
  UdpSocket& socket = *sockets_[index];
  bool ok = socket.receive(kReadsPerWakeup, [&](std::span<std::uint8_t> data, const SockAddr& from) {
    // Tested for each datagram, because an earlier one in the same batch may have led to a close.
    if (!closed_) handle_datagram(socket, data, from);
  });
  if (ok && !closed_) start_receiving(index);
}

void EndpointCore::handle_datagram(UdpSocket& socket, std::span<std::uint8_t> data,
                                   const SockAddr& from) {
  ngtcp2_version_cid vc;
  // Short-header packets do not carry the length of their destination ID, so the decoder is told
  // the length this endpoint uses for its own IDs.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(socket, from, vc);
    return;
  }
  if (rv != 0) return;

  if (auto it = routes_.find(CidKey(vc.dcid, vc.dcidlen)); it != routes_.end()) {
    it->second->read(socket, from, data);
    return;
  }
  // The top bit of the first byte marks a long header: set in 0xc3, clear in 0x43. With an unknown
  // ID, a long header can only open a connection, while a short one goes on to the reset checks.
  const bool long_header = (data[0] & 0x80) != 0;
  if (long_header) {
    accept_initial(socket, data, from);
    return;
  }
  // A stateless reset looks like a short-header packet with a random ID, so the route lookup
  // misses it. Only its last 16 bytes, the token, tell which connection it ends.
  if (data.size() >= NGTCP2_STATELESS_RESET_TOKENLEN) {
    ResetToken token;
    std::memcpy(token.data(), data.data() + data.size() - token.size(), token.size());
    if (auto it = reset_tokens_.find(token); it != reset_tokens_.end()) {
      it->second->read(socket, from, data);
      return;
    }
  }
  if (vc.dcidlen == kScidLen) {
    send_stateless_reset(socket, from, std::span<const std::uint8_t>(vc.dcid, vc.dcidlen),
                         data.size());
  }
}

void EndpointCore::send_version_negotiation(UdpSocket& socket, const SockAddr& to,
                                            const ngtcp2_version_cid& vc) {
  std::uint8_t grease[4];
  random_bytes(grease);
  // Gives each byte the low half a: 0x12345678 becomes 0x1a3a5a7a. Versions of this pattern are
  // reserved, so a peer has to skip one it does not know.
  std::uint32_t reserved =
      ((static_cast<std::uint32_t>(grease[0]) << 24 | grease[1] << 16 | grease[2] << 8 | grease[3]) &
       0xf0f0f0f0u) |
      0x0a0a0a0au;
  const std::uint32_t versions[] = {reserved, NGTCP2_PROTO_VER_V1};
  std::uint8_t unused;
  random_bytes(std::span(&unused, 1));
  std::array<std::uint8_t, 256> buf;
  // The reply swaps the IDs: it goes to the sender's source ID.
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid,
                                                        vc.scidlen, vc.dcid, vc.dcidlen, versions,
                                                        std::size(versions));
  // Passing the full size as the segment sends one datagram.
  if (n > 0) socket.send(to, std::span(buf.data(), static_cast<std::size_t>(n)), n);
}

void EndpointCore::send_stateless_reset(UdpSocket& socket, const SockAddr& to,
                                        std::span<const std::uint8_t> dcid, std::size_t received) {
  // Shorter than what triggered it, so two endpoints can never answer each other for ever.
  constexpr std::size_t kMaxLen = 43;
  constexpr std::size_t kMinLen = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (received <= kMinLen) return;
  // A 30-byte packet is answered with 29 bytes, 13 random and 16 of token; a 1200-byte one with
  // 43. The check above ensures that one byte less still leaves room for the minimum.
  std::size_t len = std::min(received - 1, kMaxLen);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid.data(), dcid.size());
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  // Computed from the ID alone, so nothing has to be remembered about the lost connection.
  generate_reset_token(token, cid);
  std::array<std::uint8_t, kMaxLen> rand;
  std::size_t randlen = len - NGTCP2_STATELESS_RESET_TOKENLEN;
  random_bytes(std::span(rand.data(), randlen));
  std::array<std::uint8_t, kMaxLen> buf;
  ngtcp2_ssize n =
      ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token, rand.data(), randlen);
  if (n > 0) socket.send(to, std::span(buf.data(), static_cast<std::size_t>(n)), n);
}

void EndpointCore::accept_initial(UdpSocket& socket, std::span<std::uint8_t> data,
                                  const SockAddr& from) {
  // Without protocols the endpoint takes no incoming connections and can only dial.
  if (alpns_.empty()) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  // Handshakes and connections waiting in the queue share one limit: with 100 and 28 the next
  // Initial is dropped without an answer.
  if (incoming_handshakes_ + accept_queue_.size() >= kMaxIncoming) return;
  auto conn = ConnImpl::accept(*this, socket, from, hd);
  if (!conn) return;
  // Stored and counted before read(), which may already finish or end the handshake and expects
  // both to be in place. counted_incoming_ marks that this connection holds a handshake slot, so
  // the slot is given back once.
  conns_.emplace(conn->get(), *conn);
  ++incoming_handshakes_;
  (*conn)->counted_incoming_ = true;
  (*conn)->read(socket, from, data);
}

void EndpointCore::generate_reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(),
                                               &cid);
}

// Recorded on both sides: the table finds the connection for a packet, and the connection's own
// list lets release() find its keys without searching the table.
void EndpointCore::add_route(const ngtcp2_cid& cid, ConnImpl& conn) {
  CidKey key(cid);
  // Replaces any earlier owner of the ID, whose list still names the key; release() therefore
  // compares the pointer before it erases.
  routes_[key] = &conn;
  conn.routes_.push_back(key);
}

void EndpointCore::remove_route(const ngtcp2_cid& cid) {
  CidKey key(cid);
  auto it = routes_.find(key);
  if (it == routes_.end()) return;
  auto& owned = it->second->routes_;
  std::erase(owned, key);
  routes_.erase(it);
}

void EndpointCore::add_reset_token(const std::uint8_t* token, ConnImpl& conn) {
  ResetToken key;
  // The bare pointer must have key.size() readable bytes behind it.
  std::memcpy(key.data(), token, key.size());
  reset_tokens_[key] = &conn;
  conn.tokens_.push_back(key);
}

void EndpointCore::remove_reset_token(const std::uint8_t* token) {
  ResetToken key;
  std::memcpy(key.data(), token, key.size());
  auto it = reset_tokens_.find(key);
  if (it == reset_tokens_.end()) return;
  std::erase(it->second->tokens_, key);
  reset_tokens_.erase(it);
}

// Removes each trace of a connection. After this no datagram can reach it through the raw pointers
// in the tables.
void EndpointCore::release(ConnImpl& conn) {
  for (const auto& key : conn.routes_) {
    if (auto it = routes_.find(key); it != routes_.end() && it->second == &conn) routes_.erase(it);
  }
  conn.routes_.clear();
  for (const auto& key : conn.tokens_) {
    if (auto it = reset_tokens_.find(key); it != reset_tokens_.end() && it->second == &conn) {
      reset_tokens_.erase(it);
    }
  }
  conn.tokens_.clear();
  // Still set only if the connection ends before incoming_ready() gave its slot back.
  if (conn.counted_incoming_) incoming_failed();
  conn.counted_incoming_ = false;
  // Last, because conns_ may hold the final reference and the lines above still use conn.
  conns_.erase(&conn);
}

// Moves the connection from the handshake count to the queue, so the sum that accept_initial()
// checks stays the same.
void EndpointCore::incoming_ready(const std::shared_ptr<ConnImpl>& conn) {
  if (conn->counted_incoming_) incoming_failed();
  conn->counted_incoming_ = false;
  accept_queue_.push_back(conn);
  accept_waiters_.wake_all();
}

void EndpointCore::incoming_failed() {
  // Gives back a slot after success as well as failure; the test keeps the count from going below
  // zero.
  if (incoming_handshakes_ > 0) --incoming_handshakes_;
}

// Skips connections that closed while they waited in the queue. Null means that none is ready now.
std::shared_ptr<ConnImpl> EndpointCore::next_accepted() {
  while (!accept_queue_.empty()) {
    auto conn = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    if (conn->open()) return conn;
  }
  return nullptr;
}

// Picks the first socket of the remote's family. IPv6 sockets are bound v6-only, so they cannot
// stand in for a missing IPv4 one, and the result is then null.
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
  // Entered before the first write(), so that a release() during it finds the entry; the local
  // pointer keeps the connection alive for the return.
  conns_.emplace(conn->get(), *conn);
  (*conn)->write();
  return conn;
}

EndpointStats EndpointCore::stats() const {
  EndpointStats out;
  out.connections = conns_.size();
  out.routes = routes_.size();
  out.reset_tokens = reset_tokens_.size();
  // The mutex covers only pending_; the sizes above are read without it, so the call belongs on
  // the strand.
  std::lock_guard lock(pending_mutex_);
  out.waiting_operations = pending_.size();
  return out;
}

}  // namespace zor::quic::detail
