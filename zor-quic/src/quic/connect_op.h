// Connecting to a peer that may be reachable at several addresses: one attempt per address that
// a bound socket can reach, the first at once and each further one when the previous failed or
// after kStagger, so an address that swallows packets delays the connection by kStagger rather
// than by a time-out. The first attempt whose handshake is confirmed wins; the others are
// abandoned.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/pending.h"
#include "zor/quic/connection.h"
#include "zor/quic/endpoint.h"

namespace zor::quic::detail {

class ConnImpl;
class EndpointCore;

class ConnectOp {
 public:
  using Result = quic::Result<Connection>;
  static constexpr std::chrono::milliseconds kStagger{250};

  ConnectOp(std::shared_ptr<EndpointCore> core, PeerAddress peer, std::string alpn);

  std::optional<Result> poll(Pending& self);
  Result cancel();

 private:
  struct State {
    bool started = false;
    std::vector<asio::ip::udp::endpoint> addresses;
    std::size_t next = 0;
    bool next_due = false;
    std::vector<std::shared_ptr<ConnImpl>> attempts;
    std::string last_failure;
    std::unique_ptr<asio::steady_timer> timer;
    WaitSet timer_waiters;
  };

  std::optional<Result> start();
  void start_next();
  void abandon_all(const ConnImpl* keep);

  std::shared_ptr<EndpointCore> core_;
  PeerAddress peer_;
  std::string alpn_;
  std::shared_ptr<State> state_;
};

}  // namespace zor::quic::detail
