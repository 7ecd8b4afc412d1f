// One QUIC connection on ngtcp2: packets in and out, its timer, its streams, and how it ends.
//
// Strand only, except the two snapshots (`paths`, `close_reason_snapshot`) and the values that
// are fixed once the handshake completed (`alpn`, `remote_key`), which handles read from any
// thread. The endpoint owns the connection (in its table) until it is released; handles and
// waiting operations keep the object alive after that, in the closed state, without ngtcp2.
//
// Entry points (read, write, timer, close) take a reference to themselves first: an ngtcp2
// callback may drop the endpoint's reference in the middle of a call.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quic/admission/handshake_admission.h"
#include "quic/connection/pending.h"
#include "quic/endpoint/cid.h"
#include "quic/endpoint/udp_socket.h"
#include "quic/tls/tls_session.h"
#include "zor/quic/connection/connection.h"
#include "zor/quic/error.h"

namespace zor::quic::detail {

class EndpointCore;
class StreamImpl;

// How long an ACK waits for the application's answer to the data it acknowledges: far longer
// than the hop to the application's strand and a usual reply take, far shorter than the peer's
// bound on our ACK delay.
inline constexpr std::chrono::microseconds kReplyGrace{1'000};
// The grace in force: kReplyGrace, unless a test lengthened it so that what it counts does not
// depend on how busy the machine is. Applies to waits that start after the call.
std::chrono::microseconds reply_grace();
void set_reply_grace_for_testing(std::chrono::microseconds grace);
// More data than this in one wait is a bulk transfer, not a message waiting for its answer: its
// ACKs go at once, as they keep the sender going.
inline constexpr std::size_t kReplyHoldBytes = 4096;

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  enum class State { kHandshaking, kEstablished, kClosing, kDraining, kClosed };

  // A dialing connection; it sends its first flight at the next write.
  static std::expected<std::shared_ptr<ConnImpl>, std::string> dial(EndpointCore& core,
                                                                    UdpSocket& socket,
                                                                    const SockAddr& remote,
                                                                    const PublicKeyBytes& key,
                                                                    const std::string& alpn);
  // An accepting connection for a client Initial with header `hd`.
  // `odcid` is the first Initial's destination ID when this Initial answers our Retry.
  static std::expected<std::shared_ptr<ConnImpl>, std::string> accept(
      EndpointCore& core, UdpSocket& socket, const SockAddr& remote, const ngtcp2_pkt_hd& hd,
      const std::optional<ngtcp2_cid>& odcid);
  ~ConnImpl();
  ConnImpl(const ConnImpl&) = delete;
  ConnImpl& operator=(const ConnImpl&) = delete;

  // --- entry points ---
  void read(UdpSocket& socket, const SockAddr& remote, std::span<const std::uint8_t> packet);
  void write();
  // Writes soon (at the end of the current receive batch or strand handler), once however often
  // it is asked.
  void schedule_write();
  void write_if_scheduled();
  // Application close; `kind` is kLocal, or kEndpointClosed when the endpoint closes.
  void close(std::uint64_t code, std::string_view reason,
             CloseReason::Kind kind = CloseReason::Kind::kLocal);
  // A dial attempt nobody wants any more: close and forget it at once.
  void abandon();
  // Closes (if open) and leaves the endpoint at once.
  void close_for_endpoint();
  // Frees ngtcp2, TLS and the timer; nothing is sent. Used once the endpoint forgot the
  // connection, and at io_context shutdown.
  void teardown();

  // --- state ---
  bool is_dialer() const { return dialer_; }
  const std::shared_ptr<EndpointCore>& core_ref() const { return core_ref_; }
  State state() const { return state_; }
  bool open() const { return state_ == State::kHandshaking || state_ == State::kEstablished; }
  bool handshake_confirmed() const { return confirmed_; }
  const std::optional<CloseReason>& close_reason() const { return close_reason_; }
  // Why the handshake failed, for a dialer's error: the TLS session's rejection, or the close.
  std::string failure() const;
  // Connection-level events: handshake progress, close, a new remote stream, more stream credit.
  WaitSet& events() { return events_; }

  // Fixed once the handshake completed.
  const std::string& alpn() const { return alpn_; }
  const PublicKeyBytes& remote_key() const { return remote_key_; }

  // Any thread.
  std::vector<PathInfo> paths() const;
  std::optional<CloseReason> close_reason_snapshot() const;

  // --- streams ---
  // A new local stream, or nullptr while the peer's limit is reached.
  std::shared_ptr<StreamImpl> open_stream();
  std::shared_ptr<StreamImpl> next_incoming_stream();
  std::uint64_t send_buffer_limit() const;
  void want_send(StreamImpl& stream);
  void return_data_credit(StreamImpl& stream, std::size_t n);
  void return_connection_credit(std::size_t n);
  void maybe_return_stream_credit(StreamImpl& stream);
  void stop_receiving(std::int64_t id, std::uint64_t code);
  void reset_sending(std::int64_t id, std::uint64_t code);

  // --- ngtcp2 callbacks (see conn_callbacks.cc) ---
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_stream_open(std::int64_t id);
  int on_stream_data(std::uint32_t flags, std::int64_t id, std::span<const std::uint8_t> data,
                     void* stream);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length, void* stream);
  int on_stream_close(std::int64_t id, std::optional<std::uint64_t> code);
  int on_stream_reset(std::int64_t id, std::uint64_t code, void* stream);
  int on_extend_max_stream_data(std::int64_t id, void* stream);
  int on_extend_max_local_streams();
  int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_connection_id(const ngtcp2_cid* cid);
  int on_dcid_status(int type, const std::uint8_t* token);
  int on_stateless_reset();

 private:
  ConnImpl(EndpointCore& core, bool dialer);
  std::expected<void, std::string> finish_setup(int rv, std::unique_ptr<TlsSession> tls);

  void handle_error(int liberr);
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void enter_draining();
  void set_closed(CloseReason reason);
  void release();
  void write_later();
  void arm_timer();
  void arm_timer_at(ngtcp2_tstamp expiry);
  void arm_close_timer();
  // `bytes` of stream data arrived for the application, which often answers at once. What the
  // connection would send now without data of the application's (the ACK of that data, more
  // credit) waits up to reply_grace() for the answer, so that both leave in one packet, as a
  // delayed ACK waits for data to ride on. A connection whose application let the grace pass
  // stops waiting until it sends again (the receiver of a bulk stream, say).
  void expect_reply(std::size_t bytes);
  // Decides whether this write waits for the application's answer. It stops waiting (and
  // returns false) when data of our own is queued or the grace is over; otherwise it arms the
  // grace timer, which wakes the write at the end of the grace at the latest, and returns true.
  bool defer_write_for_reply();
  void arm_grace_timer();
  void answered();
  void on_timer();
  void start_timer(ngtcp2_tstamp expiry);
  void update_paths(const ngtcp2_path& path);
  void send_batch(const ngtcp2_path& path, std::span<const std::uint8_t> data, std::size_t segment);
  std::shared_ptr<StreamImpl> next_sendable(bool data_allowed);

  EndpointCore& core_;
  std::shared_ptr<EndpointCore> core_ref_;
  const bool dialer_;
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<TlsSession> tls_;
  std::unique_ptr<asio::steady_timer> timer_;
  // Bounds a held write. A timer of its own, never cancelled: moving the main timer earlier for
  // every message cancels its wait, and a cancelled wait is a handler that wakes the other worker
  // in the middle of the turn. Each grace ends later than the one before, so a wait still pending
  // fires early and is armed again for the current grace.
  std::unique_ptr<asio::steady_timer> grace_timer_;
  // The instant the pending grace wait fires; 0 while none is pending.
  ngtcp2_tstamp grace_armed_ = 0;
  std::uint64_t timer_generation_ = 0;
  ngtcp2_tstamp armed_expiry_ = 0;

  State state_ = State::kHandshaking;
  bool confirmed_ = false;
  // Set while an accepted connection holds a pending handshake slot.
  bool admitted_ = false;
  bool reset_received_ = false;
  bool write_scheduled_ = false;
  bool handshake_flight_ = false;
  bool send_blocked_ = false;
  bool replies_expected_ = true;
  // When the write held for the application's answer must go regardless; 0 while none is held.
  ngtcp2_tstamp reply_due_ = 0;
  std::size_t held_bytes_ = 0;
  std::optional<CloseReason> close_reason_;
  std::string local_failure_;
  std::vector<std::uint8_t> close_packet_;
  SockAddr close_remote_;
  UdpSocket* close_socket_ = nullptr;
  // The first path's remote address stays meaningful while the connection lives.
  std::shared_ptr<void> path_hold_;
  std::uint64_t packets_while_closing_ = 0;

  std::string alpn_;
  PublicKeyBytes remote_key_{};
  WaitSet events_;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamImpl>> streams_;
  std::deque<std::shared_ptr<StreamImpl>> incoming_;
  std::deque<std::shared_ptr<StreamImpl>> send_queue_;

  std::vector<CidKey> routes_;
  std::vector<ResetToken> tokens_;

  mutable std::mutex snapshot_mutex_;
  std::vector<PathInfo> paths_;
  std::optional<CloseReason> close_snapshot_;

  friend class EndpointCore;
};

}  // namespace zor::quic::detail
