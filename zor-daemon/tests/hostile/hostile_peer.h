// A hand-written mesh peer on 127.0.0.1 that plays the seed-proof exchange against a real host
// by the rules up to a chosen message, then deviates: it writes bytes of its choosing, stops half
// way through a message, goes silent, or closes, resets or finishes.
//
//   HostilePeer peer;
//   auto played = peer.dial(host->addr(), after(2, HalfOfNext{}, Ending::kReset));
//   std::optional<PeerEnd> end = wait_for(played);
//   // end->conn stays open (unless the script closed it) until the test releases it
//
// The exchange it plays holds one subnet, "home" at epoch 1 with the seed of home_membership(),
// and has eight messages: hello, proofs, roster and seed push, each first from the dialer and
// then from the acceptor. The peer's roster names itself in "home"; its seed push offers a
// seed of kPushedSeedFill bytes at kPushedEpoch for "home", which a host adopts only if it reads
// that message.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zor/daemon/host/net_types.h"
#include "zor/net/endpoint_address.h"
#include "zor/proto/identity.h"
#include "zor/quic/connection/connection.h"
#include "zor/quic/endpoint/endpoint.h"
#include "zor/testkit/io_runner.h"

namespace zor::daemon::testing {

inline constexpr const char* kHome = "home";
inline constexpr int kExchangeMessages = 8;
inline constexpr std::uint8_t kPushedSeedFill = 9;
inline constexpr std::uint64_t kPushedEpoch = 7;

// "home" at epoch 1, no previous seed: what every honest side in these tests holds.
std::vector<SubnetMembership> home_membership();

// The peer's seed push as a whole frame, length prefix included.
Bytes pushed_seed_frame();

// The first half of the peer's next message, length prefix included.
struct HalfOfNext {};
// Bytes of the test's choosing in place of the peer's next message; with `then_next` the
// message itself follows them, so a host that skipped the bytes would read on.
struct RawBytes {
  Bytes bytes;
  bool then_next = false;
};
using Deviation = std::variant<std::monostate, HalfOfNext, RawBytes>;

enum class Ending {
  kHold,    // nothing more: the connection and the stream stay as they are
  kClose,   // closes the connection (application code 9)
  kReset,   // resets its sending half (code 5)
  kFinish,  // finishes its sending half
};

struct Script {
  // How many of the eight messages go as they should, in order: the peer writes its own and
  // reads the host's.
  int honest = kExchangeMessages;
  Deviation deviation = std::monostate{};
  Ending ending = Ending::kHold;
};

// The first `honest` messages by the rules, then `deviation` and `ending`.
Script after(int honest, Ending ending = Ending::kHold);
Script after(int honest, Deviation deviation, Ending ending = Ending::kHold);

// What the peer still holds when its script is over; releasing it releases the connection.
struct PeerEnd {
  bool played = false;  // the honest part of the script went through
  std::optional<quic::Connection> conn;
  std::optional<quic::SendStream> send;
  std::optional<quic::RecvStream> recv;
};

class HostilePeer {
 public:
  HostilePeer();
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  net::AddressRecord addr() const;
  std::string id_hex() const { return key_.public_key().to_hex(); }
  const std::shared_ptr<quic::Endpoint>& endpoint() const { return endpoint_; }

  // Dials `host` on the mesh protocol and plays the dialing side of `script`.
  std::future<PeerEnd> dial(net::AddressRecord host, Script script);
  // Accepts the next connection and plays the accepting side of `script`.
  std::future<PeerEnd> accept(Script script);

  // Runs `work` on the peer's own runtime.
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> work) {
    return asio::co_spawn(asio::make_strand(runner_.io()), std::move(work), asio::use_future);
  }

 private:
  testkit::IoRunner runner_;
  proto::NodeKey key_ = proto::NodeKey::generate();
  std::shared_ptr<quic::Endpoint> endpoint_;  // released before the runner goes
};

// The future's value, waiting at most `limit` (a net against a hung test; it then fails).
template <typename T>
std::optional<T> wait_for(std::future<T>& future,
                          std::chrono::seconds limit = std::chrono::seconds(30)) {
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the peer's work did not end within " << limit.count() << " s";
    return std::nullopt;
  }
  return future.get();
}

}  // namespace zor::daemon::testing
