// One relay as a path for QUIC datagrams: a link to the relay (TLS 1.3 over TCP, answered
// challenge, frames of zor/relay/frame.h) that presents itself to connections as a socket.
//
// Addressing: ngtcp2 knows only IP socket addresses, so each peer key reached through this relay
// gets a stand-in address from the discard-only prefix 100::/64 (RFC 6666), unique to this path
// and this process; the path's own address is a stand-in too. Stand-ins never reach a kernel
// socket, the wire or an address record: send() turns them back into keys, and a connection's
// paths show the relay's URL instead. Which keys have one, and for how long, is the bounded
// table's business (stand_in_table.h).
//
// The link is kept up with back-off (1 s doubling to 60 s, a quarter either way at random). A
// home path (one of the endpoint's own relays) keeps it for the endpoint's whole life and says
// on standard error when it comes up or goes down, once per change; a path opened only to reach
// a peer's relay closes its link after kIdle without traffic and opens it again when wanted.
//
// Strand only (the endpoint's), except home_up().
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/connection/pending.h"
#include "quic/endpoint/udp_socket.h"
#include "quic/relay/stand_in_table.h"
#include "zor/quic/key.h"
#include "zor/relay/frame_reader.h"
#include "zor/relay/relay_url.h"
#include "zor/relay/tls_link.h"
#include "zor/relay/write_queue.h"

namespace zor::quic::detail {

class EndpointCore;

// The endpoint's key, as the relay answer needs it; wiped when the last path lets it go.
struct RelaySecret {
  SecretKeyBytes bytes{};
  ~RelaySecret();
};

class RelayPath;

// A path handed to a dial, with the dial's hold on it.
struct DialPath {
  std::shared_ptr<RelayPath> path;
  std::shared_ptr<void> pin;
};

class RelayPath : public UdpSocket, public std::enable_shared_from_this<RelayPath> {
 public:
  static constexpr std::chrono::seconds kIdle{60};
  static constexpr std::chrono::seconds kPing{15};

  RelayPath(EndpointCore& core, std::uint32_t index, relay::RelayUrl url,
            std::shared_ptr<const relay::ClientTrust> trust,
            std::shared_ptr<const RelaySecret> secret, std::size_t max_stand_ins, bool home);
  ~RelayPath() override;

  // --- UdpSocket: datagrams from connections ---
  SendResult send(const SockAddr& to, std::span<const std::uint8_t> data,
                  std::size_t segment) override;
  void async_wait_writable(std::function<void(const std::error_code&)> handler) override;
  void close() override;
  const std::string* relay_url() const override { return &url_.text; }
  std::shared_ptr<void> hold(const SockAddr& remote) override;

  const relay::RelayUrl& url() const { return url_; }
  bool home() const { return home_; }
  // Starts the link if it is not running (a closed path stays closed).
  void want();
  // The stand-in remote address for `key` on this path, for a dial; nothing when connections
  // hold every stand-in the path may have.
  std::optional<SockAddr> stand_in(const PublicKeyBytes& key);
  // Why `key` cannot be reached here right now: the path was closed, the link failed to open,
  // or the relay said the key is not there. A dial calls forget_gone first.
  std::optional<std::string> failure_for(const PublicKeyBytes& key) const;
  void forget_gone(const PublicKeyBytes& key);
  // Entries kept about peers' keys.
  std::size_t remembered() const { return stand_ins_.size(); }
  // Held by a dial while it may send through the path: the set closes no path a dial holds, or
  // the dial would wait on a path that no longer sends or reports anything.
  std::shared_ptr<void> pin();
  // Whether a connection or a dial uses the path.
  bool in_use() const { return dials_ > 0 || stand_ins_.any_held(); }
  // When the path last carried traffic or was wanted.
  std::chrono::steady_clock::time_point last_used() const { return last_traffic_; }
  void touch() { last_traffic_ = std::chrono::steady_clock::now(); }
  // Woken when the link's state changes or the relay says a key is gone.
  WaitSet& events() { return events_; }
  bool up() const { return state_ == State::kUp; }
  // Any thread.
  bool home_up() const { return up_snapshot_.load(std::memory_order_acquire); }
  // io_context shutdown: drops the link and the timers without waiting for anything.
  void shutdown();

 private:
  enum class State { kIdle, kConnecting, kUp, kDown };

  asio::awaitable<void> run();
  asio::awaitable<relay::LinkResult<void>> open_link();
  asio::awaitable<relay::LinkResult<void>> read_loop();
  asio::awaitable<relay::LinkResult<void>> write_loop();
  asio::awaitable<relay::LinkResult<void>> ping_loop();
  asio::awaitable<void> sleep(std::chrono::milliseconds d);
  void set_state(State state, const std::string& why);
  void queue_frame(relay::FrameType type, std::span<const std::uint8_t> key,
                   std::span<const std::uint8_t> body);
  void drop_link();

  EndpointCore& core_;
  const relay::RelayUrl url_;
  const std::shared_ptr<const relay::ClientTrust> trust_;
  const std::shared_ptr<const RelaySecret> secret_;
  const bool home_;

  State state_ = State::kIdle;
  bool running_ = false;
  bool closed_ = false;
  bool announced_down_ = false;
  std::string last_error_;
  std::atomic<bool> up_snapshot_{false};
  std::chrono::steady_clock::time_point last_traffic_;
  std::size_t dials_ = 0;

  std::unique_ptr<relay::TlsLink> link_;
  std::unique_ptr<relay::FrameReader> reader_;
  std::unique_ptr<asio::steady_timer> wake_;
  std::unique_ptr<asio::steady_timer> pause_;
  // Bounded at each push by the link's state (see queue_frame).
  relay::WriteQueue queue_{0};

  StandInTable stand_ins_;
  WaitSet events_;
};

}  // namespace zor::quic::detail
