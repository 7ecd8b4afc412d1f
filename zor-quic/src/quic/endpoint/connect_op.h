// Connecting to a peer that may be reachable at several addresses: one attempt per address that
// a bound socket can reach, the first at once and each further one when the previous failed or
// after kStagger, so an address that swallows packets delays the connection by kStagger rather
// than by a time-out. The first attempt whose handshake is confirmed wins; the others are
// abandoned.
//
// Relays come after the direct addresses: an attempt through each relay the peer names (or,
// when it names neither a usable address nor a relay, through this endpoint's own relays)
// starts once the direct attempts had kRelayHeadStart, or at once when they all failed or there
// are none. A direct path that works within the head start so wins over a relayed one, while a
// peer without one waits only that long for the relay. A relay attempt fails as soon as its
// relay cannot be reached or says the peer is not there.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/connection/pending.h"
#include "quic/relay/relay_path.h"
#include "zor/quic/connection/connection.h"
#include "zor/quic/endpoint/endpoint.h"

namespace zor::quic::detail {

class ConnImpl;
class EndpointCore;

class ConnectOp {
 public:
  using Result = quic::Result<Connection>;
  static constexpr std::chrono::milliseconds kStagger{250};
  static constexpr std::chrono::milliseconds kRelayHeadStart{300};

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

    // Held until the dial ends: a path is not closed under an attempt that waits on it.
    std::vector<DialPath> relays;
    bool relays_started = false;
    bool relays_due = false;
    std::unique_ptr<asio::steady_timer> relay_timer;
    std::vector<std::pair<ConnImpl*, RelayPath*>> relayed;
  };

  std::optional<Result> start();
  void start_next();
  void start_relays();
  void drop_unreachable_relayed();
  void abandon_all(const ConnImpl* keep);

  std::shared_ptr<EndpointCore> core_;
  PeerAddress peer_;
  std::string alpn_;
  std::shared_ptr<State> state_;
};

}  // namespace zor::quic::detail
