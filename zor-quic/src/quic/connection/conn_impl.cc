/*
 * Carries one QUIC connection from creation to its end. dial() or accept() creates the ngtcp2
 * connection and registers its IDs with the endpoint, after which read() feeds it packets and
 * schedules the answers. However it ends, set_closed() records the reason first; then the
 * connection either lingers in the closing or draining state until a timer, or goes at once
 * through release() and teardown(). The path list and a copy of the close reason sit behind
 * snapshot_mutex_, so that they can be read from other threads.
 */
#include "quic/connection/conn_impl.h"

#include <gnutls/gnutls.h>

#include <algorithm>

#include "quic/connection/conn_callbacks.h"
#include "quic/connection/stream_impl.h"
#include "quic/connection/transport_settings.h"
#include "quic/endpoint/clock.h"
#include "quic/endpoint/endpoint_core.h"

namespace zor::quic::detail {

namespace {

// Old paths kept in the list a connection reports.
constexpr std::size_t kMaxPaths = 8;
// Peer reason phrases are cut here, like ngtcp2 does when it receives one.
constexpr std::size_t kMaxReason = 1024;

// The socket travels as the path's user data, which is how send_close() and update_paths() later
// learn which socket a path belongs to.
ngtcp2_path make_path(UdpSocket& socket, const SockAddr& remote) {
  return ngtcp2_path{socket.local_addr().as_ngtcp2(), remote.as_ngtcp2(), &socket};
}

}  // namespace

// core_ref_ keeps the endpoint core alive as long as the connection, so the plain reference core_
// stays valid. The core must already be owned by a shared_ptr here.
ConnImpl::ConnImpl(EndpointCore& core, bool dialer)
    : core_(core), core_ref_(core.shared_from_this()), dialer_(dialer) {}

// Calls teardown() and not release(), because release() needs shared_from_this(), which throws
// once the last owner is gone.
ConnImpl::~ConnImpl() { teardown(); }

std::expected<std::shared_ptr<ConnImpl>, std::string> ConnImpl::dial(EndpointCore& core,
                                                                     UdpSocket& socket,
                                                                     const SockAddr& remote,
                                                                     const PublicKeyBytes& key,
                                                                     const std::string& alpn) {
  auto tls = TlsSession::dialer(core.credentials(), alpn, key);
  if (!tls) return std::unexpected(tls.error());
  std::shared_ptr<ConnImpl> conn(new ConnImpl(core, true));
  ngtcp2_cid dcid = random_cid(kInitialDcidLen);
  ngtcp2_cid scid = random_cid(kScidLen);
  ngtcp2_path path = make_path(socket, remote);
  ngtcp2_settings settings = make_settings(core.config(), now_ns());
  ngtcp2_transport_params params = make_transport_params(core.config());
  int rv = ngtcp2_conn_client_new(&conn->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                  &callbacks(), &settings, &params, nullptr, conn.get());
  // The hold and the route are taken only after this succeeds, so a failed setup has neither to
  // undo; the connection object just goes out of scope.
  if (auto ok = conn->finish_setup(rv, std::move(*tls)); !ok) return std::unexpected(ok.error());
  conn->path_hold_ = socket.hold(remote);
  // The peer addresses its answers to scid, so that is the ID to route. The random dcid only names
  // the peer in the first packets.
  core.add_route(scid, *conn);
  return conn;
}

std::expected<std::shared_ptr<ConnImpl>, std::string> ConnImpl::accept(
    EndpointCore& core, UdpSocket& socket, const SockAddr& remote, const ngtcp2_pkt_hd& hd,
    const std::optional<ngtcp2_cid>& odcid) {
  auto tls = TlsSession::acceptor(core.credentials(), core.alpns());
  if (!tls) return std::unexpected(tls.error());
  std::shared_ptr<ConnImpl> conn(new ConnImpl(core, false));
  ngtcp2_cid scid = random_cid(kScidLen);
  ngtcp2_path path = make_path(socket, remote);
  ngtcp2_settings settings = make_settings(core.config(), now_ns());
  // A handshake nobody completes frees its slot at the dial bound, not the dialer's limit.
  settings.handshake_timeout = to_ngtcp2(core.config().incoming_handshake_timeout);
  ngtcp2_transport_params params = make_transport_params(core.config());
  params.original_dcid = hd.dcid;
  // After a Retry the header no longer shows the dialer's first choice. If it first wrote to ID A
  // and the Retry came from ID B, its next Initial goes to B: original_dcid must then be A, taken
  // from the token, and retry_scid B. The dialer compares both with what it saw and fails the
  // handshake on a mismatch.
  if (odcid) {
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  }
  // Only a server may send a reset token in its transport parameters, so dial() sets none. This
  // one covers scid; later IDs get theirs in on_new_connection_id().
  params.stateless_reset_token_present = 1;
  core.generate_reset_token(params.stateless_reset_token, scid);
  int rv = ngtcp2_conn_server_new(&conn->conn_, &hd.scid, &scid, &path, hd.version, &callbacks(),
                                  &settings, &params, nullptr, conn.get());
  if (auto ok = conn->finish_setup(rv, std::move(*tls)); !ok) return std::unexpected(ok.error());
  conn->path_hold_ = socket.hold(remote);
  // Retransmitted Initials still carry the dialer's random first ID.
  core.add_route(hd.dcid, *conn);
  core.add_route(scid, *conn);
  return conn;
}

std::expected<void, std::string> ConnImpl::finish_setup(int rv, std::unique_ptr<TlsSession> tls) {
  if (rv != 0) {
    // teardown() deletes whatever conn_ points to, so after a failed creation it must be null.
    conn_ = nullptr;
    return std::unexpected(std::string("cannot create connection: ") + ngtcp2_strerror(rv));
  }
  tls_ = std::move(tls);
  tls_->attach(conn_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_ngtcp2(core_.config().keep_alive_interval));
  timer_ = std::make_unique<asio::steady_timer>(core_.executor());
  grace_timer_ = std::make_unique<asio::steady_timer>(core_.executor());
  update_paths(*ngtcp2_conn_get_path(conn_));
  return {};
}

// Can run twice, from release() and again from the destructor; the second run finds everything
// empty. Streams are told before the ngtcp2 connection goes, and the TLS session is freed after
// it, since ngtcp2 holds a handle to that session.
void ConnImpl::teardown() {
  timer_.reset();
  grace_timer_.reset();
  for (auto& [id, stream] : streams_) stream->on_connection_gone();
  streams_.clear();
  incoming_.clear();
  send_queue_.clear();
  if (conn_ != nullptr) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  tls_.reset();
  path_hold_.reset();
  state_ = State::kClosed;
}

// --- packets in ---

void ConnImpl::read(UdpSocket& socket, const SockAddr& remote,
                    std::span<const std::uint8_t> packet) {
  // Handling the packet can end in release(), which may drop the last other reference; this one
  // keeps the object alive until the function returns.
  auto self = shared_from_this();
  if (state_ == State::kClosing) {
    // Repeat the close for a peer that missed it, ever more rarely.
    ++packets_while_closing_;
    // True only for powers of two: packets 1, 2, 4 and 8 are answered, while for packet 3 the test
    // gives 3 & 2 = 2 and nothing is sent.
    if ((packets_while_closing_ & (packets_while_closing_ - 1)) == 0 && close_socket_ != nullptr) {
      close_socket_->send(close_remote_, close_packet_, close_packet_.size());
    }
    return;
  }
  if (!open() || conn_ == nullptr) return;
  // The answer to a handshake packet (up to the acceptor's HANDSHAKE_DONE, which the dialer
  // waits for) leaves before application work.
  if (state_ == State::kHandshaking) handshake_flight_ = true;
  ngtcp2_path path = make_path(socket, remote);
  ngtcp2_pkt_info pi{};
  // The callbacks run inside this call, so state_, the streams and the routes may all have changed
  // when it returns.
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), now_ns());
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  // The peer may have moved to another address. This is asked only after a successful read,
  // because handle_error() can delete conn_.
  update_paths(*ngtcp2_conn_get_path(conn_));
  schedule_write();
}

// --- how it ends ---

void ConnImpl::set_closed(CloseReason reason) {
  // The first reason stands. Later calls, such as the fallback in release(), cannot overwrite it
  // or wake the waiters a second time.
  if (close_reason_) return;
  close_reason_ = reason;
  {
    std::lock_guard lock(snapshot_mutex_);
    close_snapshot_ = std::move(reason);
    for (auto& path : paths_) path.closed = true;
  }
  core_.incoming_failed(*this);
  events_.wake_all();
  // Pending reads and writes have to look again, or they would wait for data or credit that can no
  // longer come.
  for (auto& [id, stream] : streams_) {
    stream->read_waiters().wake_all();
    stream->write_waiters().wake_all();
  }
}

void ConnImpl::handle_error(int liberr) {
  if (conn_ == nullptr) return;
  auto self = shared_from_this();
  // The reason the TLS check gave says more than ngtcp2's general error text, but it does not
  // replace a failure already recorded.
  if (!tls_->rejection().empty() && local_failure_.empty()) local_failure_ = tls_->rejection();
  // The cases that return here send no close packet: the peer has closed already, the idle time
  // has run out, or there is no usable connection to close. All others go on to send_close().
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      enter_draining();
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      set_closed({CloseReason::Kind::kTimedOut, 0, "idle timeout"});
      release();
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      set_closed({CloseReason::Kind::kLocalError, 0, "peer does not support QUIC version 1"});
      release();
      return;
    case NGTCP2_ERR_DROP_CONN:
      set_closed({CloseReason::Kind::kLocalError, 0, ngtcp2_strerror(liberr)});
      release();
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  // The peer is still sent a close, but the application sees a time-out with code 0 instead of a
  // local error.
  if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    set_closed({CloseReason::Kind::kTimedOut, 0, "handshake timeout"});
  } else {
    set_closed({CloseReason::Kind::kLocalError, ccerr.error_code,
                local_failure_.empty() ? ngtcp2_strerror(liberr) : local_failure_});
  }
  // Must come after set_closed(): send_close() may call release(), which would otherwise record
  // "connection dropped" as the reason.
  send_close(ccerr);
}

void ConnImpl::send_close(const ngtcp2_connection_close_error& ccerr) {
  if (conn_ == nullptr) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  std::span<std::uint8_t> buf = core_.tx_buffer();
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, &pi, buf.data(), ngtcp2_conn_get_max_tx_udp_payload_size(conn_), &ccerr,
      now_ns());
  // Zero means there was nothing to write and a negative value is an error. Either way there is no
  // packet to repeat, so a closing period would serve no purpose.
  if (n <= 0) {
    release();
    return;
  }
  // The transmit buffer belongs to the core, so the packet is copied for read() to send again
  // while closing.
  close_packet_.assign(buf.data(), buf.data() + n);
  close_socket_ = static_cast<UdpSocket*>(ps.path.user_data);
  close_remote_ = SockAddr::from(ps.path.remote);
  if (close_socket_ != nullptr)
    close_socket_->send(close_remote_, close_packet_, close_packet_.size());
  if (!dialer_ && state_ == State::kHandshaking) {
    // A dialer that missed the close retries with an Initial, which starts afresh and fails the
    // same way; nothing is gained by keeping this one.
    release();
    return;
  }
  state_ = State::kClosing;
  arm_close_timer();
}

void ConnImpl::enter_draining() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason),
                     std::min(ccerr.reasonlen, kMaxReason));
  // Tested before the type, because a stateless reset carries no close frame and ccerr then holds
  // nothing from the peer.
  if (reset_received_) {
    set_closed({CloseReason::Kind::kReset, 0, {}});
  } else if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    set_closed({CloseReason::Kind::kPeer, ccerr.error_code, std::move(reason)});
  } else {
    set_closed({CloseReason::Kind::kPeerError, ccerr.error_code, std::move(reason)});
  }
  if (state_ == State::kHandshaking) {
    // Before the handshake there are no short-header packets that a draining period would
    // have to swallow; forget the connection at once.
    release();
    return;
  }
  state_ = State::kDraining;
  arm_close_timer();
}

void ConnImpl::close(std::uint64_t code, std::string_view reason, CloseReason::Kind kind) {
  if (!open() || conn_ == nullptr) return;
  auto self = shared_from_this();
  // A shorter reason passes through whole, since substr stops at the end of the text. The cut
  // applies both to the stored reason and to the one sent.
  reason = reason.substr(0, kMaxReason);
  set_closed({kind, code, std::string(reason)});
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_close(ccerr);
}

void ConnImpl::abandon() {
  auto self = shared_from_this();
  close(0, {});
  // Skips the closing period: the close is sent at most once and later packets are not answered.
  // If close() has already released the connection, this returns at once.
  release();
}

void ConnImpl::close_for_endpoint() {
  auto self = shared_from_this();
  close(0, {}, CloseReason::Kind::kEndpointClosed);
  // close() does nothing for a connection that is no longer open, so the reason is filled in here
  // if none was recorded.
  if (!close_reason_) set_closed({CloseReason::Kind::kEndpointClosed, 0, {}});
  release();
}

void ConnImpl::release() {
  if (state_ == State::kClosed && conn_ == nullptr) return;
  // The core may give up its reference in the call below, while teardown() still has to run on
  // this object.
  auto self = shared_from_this();
  if (!close_reason_) set_closed({CloseReason::Kind::kLocalError, 0, "connection dropped"});
  core_.release(*this);
  teardown();
}

std::string ConnImpl::failure() const {
  if (!local_failure_.empty()) return local_failure_;
  if (!close_reason_) return "connection failed";
  std::string text = close_reason_->message();
  const bool transport = close_reason_->kind == CloseReason::Kind::kPeerError ||
                         close_reason_->kind == CloseReason::Kind::kLocalError;
  // QUIC carries TLS alerts as transport errors 0x100 + alert.
  if (transport && close_reason_->code >= 0x100 && close_reason_->code <= 0x1ff) {
    // Code 0x12a, for example, is 0x100 + 42, and alert 42 is a bad certificate.
    const char* name =
        gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(close_reason_->code - 0x100));
    if (name != nullptr) text += std::string(" (TLS alert: ") + name + ")";
  }
  return text;
}

// --- snapshots ---

void ConnImpl::update_paths(const ngtcp2_path& path) {
  asio::ip::udp::endpoint remote = endpoint_of(path.remote);
  const auto* socket = static_cast<const UdpSocket*>(path.user_data);
  const std::string* relay = socket != nullptr ? socket->relay_url() : nullptr;
  std::lock_guard lock(snapshot_mutex_);
  // The front entry is the current path. Only the remote address is compared, so the usual packet
  // from the same peer address changes nothing.
  if (!paths_.empty() && paths_.front().remote == remote) return;
  // A new address closes all earlier entries, so at most the front one is open; it too starts
  // closed if the connection has already ended.
  for (auto& p : paths_) p.closed = true;
  paths_.insert(paths_.begin(), PathInfo{remote, relay != nullptr ? *relay : std::string(),
                                         close_reason_.has_value()});
  // The oldest entry is at the back, so a ninth path pushes out the first.
  if (paths_.size() > kMaxPaths) paths_.pop_back();
}

// Returns a copy made under the lock, which the caller can keep while the connection goes on
// changing its list.
std::vector<PathInfo> ConnImpl::paths() const {
  std::lock_guard lock(snapshot_mutex_);
  return paths_;
}

std::optional<CloseReason> ConnImpl::close_reason_snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return close_snapshot_;
}

}  // namespace zor::quic::detail
