// The shared inside of an endpoint: its strand, sockets, TLS identity, the routing tables that
// lead a datagram to its connection, the accept queue, and the registry of waiting operations.
//
// Routing: a datagram goes to the connection that issued its destination connection ID; a
// short-header datagram with an unknown ID goes to the connection whose peer owns the stateless
// reset token in its last 16 bytes (a reset carries a random ID), and otherwise is answered with
// a stateless reset of our own (shorter than the datagram, so two endpoints cannot ping-pong). A
// long header with an unsupported version gets a Version Negotiation packet; an Initial with an
// unknown ID starts an incoming connection.
//
// Threads: members marked "any thread" are safe anywhere; everything else runs on the strand.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "quic/admission/handshake_admission.h"
#include "quic/admission/retry_token.h"
#include "quic/connection/pending.h"
#include "quic/endpoint/cid.h"
#include "quic/endpoint/udp_socket.h"
#include "quic/tls/tls_credentials.h"
#include "zor/base/memory_give_back.h"
#include "zor/quic/config.h"
#include "zor/quic/endpoint/endpoint.h"
#include "zor/quic/error.h"

namespace zor::quic::detail {

class ConnImpl;
class Pending;
class RelaySet;

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  static Result<std::shared_ptr<EndpointCore>> create(const asio::any_io_executor& executor,
                                                      const SecretKeyBytes& secret,
                                                      std::vector<BindAddress> addresses,
                                                      std::vector<std::string> alpns,
                                                      const TransportConfig& config);
  ~EndpointCore();
  EndpointCore(const EndpointCore&) = delete;
  EndpointCore& operator=(const EndpointCore&) = delete;

  // --- any thread ---
  template <typename F>
  void post(F&& f) {
    if (shut_down_.load(std::memory_order_acquire)) return;
    asio::post(*strand_, std::forward<F>(f));
  }
  // An application's call: runs `f` on the strand, then sends what it queued at once. From a
  // worker thread with the strand free it runs inline, so the call costs no hop to another
  // thread; calls keep their order either way.
  template <typename F>
  void dispatch_flushed(F&& f) {
    if (shut_down_.load(std::memory_order_acquire)) return;
    asio::dispatch(*strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
      self->run_flushed(f);
    });
  }
  // As `dispatch_flushed`, but never inline: for destructors, which may run anywhere (a handle
  // dropped inside a strand handler, or as the io_context shuts down).
  template <typename F>
  void post_flushed(F&& f) {
    if (shut_down_.load(std::memory_order_acquire)) return;
    asio::post(*strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
      self->run_flushed(f);
    });
  }
  // The strand; empty after shutdown.
  asio::any_io_executor executor() const;
  // Keeps `op` until it completes (or the endpoint shuts down); false once shut down.
  bool adopt_pending(const std::shared_ptr<Pending>& op);
  void forget_pending(Pending* op);
  void close();
  // io_context shutdown: no thread runs the io_context any more.
  void shutdown();

  const PublicKeyBytes& public_key() const { return credentials_->public_key(); }
  // Set once, before the endpoint is shared; started on the strand.
  void set_relays(std::unique_ptr<RelaySet> relays);
  // Null without relays. The set's own members say which threads may call them.
  RelaySet* relays() const { return relays_.get(); }
  const std::vector<asio::ip::udp::endpoint>& local_endpoints() const { return local_; }

  // --- strand ---
  const TransportConfig& config() const { return config_; }
  const TlsCredentials& credentials() const { return *credentials_; }
  const std::vector<std::string>& alpns() const { return alpns_; }
  bool closed() const { return closed_; }
  // Work that must not run inside the current call (it may be inside an ngtcp2 callback): done
  // at the end of the current receive batch, or in a handler of its own. Handshake flights go
  // first, then the polls (whose results are deferred to their coroutines, which run once this
  // strand handler has returned), then the ordinary writes.
  void defer_poll(std::shared_ptr<Pending> op);
  void defer_write(std::shared_ptr<ConnImpl> conn);
  void defer_handshake_write(std::shared_ptr<ConnImpl> conn);
  // Runs `f` (a strand handler of its own, outside any ngtcp2 call), then the work it deferred,
  // in the same handler; nested in a batch, the batch does that work.
  template <typename F>
  void run_flushed(F& f) {
    if (draining_) {
      f();
      return;
    }
    draining_ = true;
    f();
    drain();
  }

  std::span<std::uint8_t> tx_buffer() { return tx_buffer_; }
  void generate_reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const;
  void add_route(const ngtcp2_cid& cid, ConnImpl& conn);
  void remove_route(const ngtcp2_cid& cid);
  void add_reset_token(const std::uint8_t* token, ConnImpl& conn);
  void remove_reset_token(const std::uint8_t* token);
  // Forgets the connection: its routes, its tokens and the endpoint's reference.
  void release(ConnImpl& conn);
  // An incoming connection finished its handshake (queued for accept) or failed.
  void incoming_ready(const std::shared_ptr<ConnImpl>& conn);
  void incoming_failed(ConnImpl& conn);

  // A datagram that came through a relay path, from the stand-in address of its sender. With
  // `more` the replies and wake-ups wait for the next one (a batch, as from a socket read); the
  // caller ends every batch with a call without it, or with end_relayed_batch().
  void receive_relayed(UdpSocket& path, std::span<std::uint8_t> data, const SockAddr& from,
                       bool more);
  void end_relayed_batch();

  // A socket that can reach `remote` (the first bound one of the same family), or nullptr.
  UdpSocket* socket_for(const asio::ip::udp::endpoint& remote);
  std::expected<std::shared_ptr<ConnImpl>, std::string> dial(UdpSocket& socket,
                                                             const asio::ip::udp::endpoint& remote,
                                                             const PublicKeyBytes& key,
                                                             const std::string& alpn);
  WaitSet& accept_waiters() { return accept_waiters_; }
  // The next connection whose handshake completed, also when it has closed since: each connect
  // that succeeded has its accept, so that a caller that counts them never waits for one that
  // was dropped unseen.
  std::shared_ptr<ConnImpl> next_accepted();
  EndpointStats stats() const;

 private:
  EndpointCore(const asio::any_io_executor& executor, const TransportConfig& config);
  void start_receiving(std::size_t index);
  void on_readable(std::size_t index);
  void handle_datagram(UdpSocket& socket, std::span<std::uint8_t> data, const SockAddr& from);
  void send_version_negotiation(UdpSocket& socket, const SockAddr& to,
                                const ngtcp2_version_cid& vc);
  void send_stateless_reset(UdpSocket& socket, const SockAddr& to,
                            std::span<const std::uint8_t> dcid, std::size_t received);
  void accept_initial(UdpSocket& socket, std::span<std::uint8_t> data, const SockAddr& from);
  void send_retry(UdpSocket& socket, const SockAddr& to, const ngtcp2_pkt_hd& hd);
  void close_now();
  void schedule_drain();
  void drain();

  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::atomic<bool> shut_down_{false};
  TransportConfig config_;
  std::unique_ptr<TlsCredentials> credentials_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::vector<std::string> alpns_;
  std::vector<std::unique_ptr<UdpSocket>> sockets_;
  std::vector<asio::ip::udp::endpoint> local_;
  std::vector<std::uint8_t> tx_buffer_;
  bool closed_ = false;
  // Before the connections: their paths may point at a relay path.
  std::unique_ptr<RelaySet> relays_;

  std::unordered_map<ConnImpl*, std::shared_ptr<ConnImpl>> conns_;
  std::unordered_map<CidKey, ConnImpl*, CidKeyHash> routes_;
  std::unordered_map<ResetToken, ConnImpl*, ResetTokenHash> reset_tokens_;
  std::deque<std::shared_ptr<ConnImpl>> accept_queue_;
  RetryTokens retry_tokens_;
  HandshakeAdmission admission_;
  ReplyBudget version_negotiations_;
  ReplyBudget stateless_resets_;
  std::uint64_t retries_sent_ = 0;
  std::optional<base::MemoryGiveBack> trim_;
  WaitSet accept_waiters_;

  std::vector<std::shared_ptr<Pending>> deferred_polls_;
  std::vector<std::shared_ptr<ConnImpl>> deferred_writes_;
  std::vector<std::shared_ptr<ConnImpl>> deferred_handshake_writes_;
  bool drain_posted_ = false;
  bool draining_ = false;

  mutable std::mutex pending_mutex_;
  std::unordered_map<Pending*, std::shared_ptr<Pending>> pending_;
};

}  // namespace zor::quic::detail
