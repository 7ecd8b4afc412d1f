// The accepting side of a pairing ceremony: one joiner, one "zor-core/pair/0" connection, one
// bidirectional stream that the joiner opens.
//
//   std::uint64_t now = ceremony_now();
//   auto outcome = co_await accept_pairing(connection, own_key, subnets, roster, limiter, now);
//   if (!outcome) log("PAIRING_ATTEMPT_FAIL: " + outcome.error().to_string());
//   else admit(outcome->joiner_id_hex, outcome->subnet, outcome->intro);
//
// A successful ceremony is seven frames, each side waiting for the other's before it writes:
//   joiner -> Hello, acceptor -> Announce, joiner -> Spake1, acceptor -> Spake2,
//   joiner -> Confirm, acceptor -> Done(true) and Seed (back to back), then the acceptor
//   finishes its sending half.
// The password is the 6-digit code of the subnet seed at the step the joiner names, which must be
// within one step of ours. Refusals that the joiner can act on are announced with an Abort
// (busy, back-off, outside the window, unknown subnet, unusable seed or SPAKE2 message); errors
// of the stream or of the joiner's own messages get no answer. A wrong code shows as Done(false).
//
// The limiter is consulted once the subnet is known to be held; every ceremony it admitted ends
// in exactly one record_success or record_failure, unless the caller gives up on it first
// (cancels the operation, as `co_await (accept_pairing(...) || timer)` does when the timer
// wins): then no record call is made, and the subnet stays marked running until the limiter
// takes the ceremony as abandoned.
//
// Threads: runs on the caller's executor (the network host's runtime). The caller holds the
// pairing slot for the whole call, so the limiter is used without interleaving. The stores and
// the limiter are borrowed and must outlive the operation; the stores are only read.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zor/net/pairing/pair_error.h"
#include "zor/net/pairing/ratelimit.h"
#include "zor/net/pairing/wire.h"
#include "zor/proto/identity.h"
#include "zor/quic/connection/connection.h"
#include "zor/quic/connection/stream.h"
#include "zor/store/roster_store.h"
#include "zor/store/subnet_store.h"

namespace zor::net::pairing {

// What the rounds after admission need about the ceremony.
struct CeremonyContext {
  std::string subnet;                        // as the Hello named it
  std::vector<store::RosterEntry> members;   // the subnet's members, in store order
  std::vector<store::Tombstone> tombstones;  // the subnet's tombstones, in store order
  std::uint64_t step = 0;                    // the joiner's step, from its Hello
  std::uint64_t epoch = 0;                   // the held subnet's epoch
  proto::NodePublicKey dialer_key;           // the joiner's verified endpoint key
  proto::NodePublicKey acceptor_key;         // our own endpoint key
  std::uint64_t now = 0;                     // the ceremony-clock second of the start
  std::optional<SubnetSeed> seed;            // none when the stored seed text does not parse
};

// Who joined, handed to the pair host for admission.
struct PairingOutcome {
  std::string joiner_id_hex;  // 64 lowercase hexadecimal characters
  std::string subnet;
  std::optional<JoinerIntro> intro;  // the Hello's tail as received

  friend bool operator==(const PairingOutcome&, const PairingOutcome&) = default;
};

// How long a joiner may take to open its stream and send its Hello.
inline constexpr std::chrono::milliseconds kHelloLimit{10000};

// Runs one whole ceremony on `connection`: accepts the joiner's stream, reads its Hello, checks
// the subnet and the limiter, then runs the rounds. `now` is the ceremony clock read just before
// the call; the ceremony never reads the clock itself. `subnets` holds the subnets the node
// holds and has not detached; `roster` is the caller's copy (the node itself already entered).
// No stream and Hello within `hello_limit`: the connection is closed and the ceremony fails
// with "read Hello: no Hello within 10s".
asio::awaitable<std::expected<PairingOutcome, PairError>> accept_pairing(
    quic::Connection connection, proto::NodePublicKey own_key, const store::SubnetStore& subnets,
    const store::RosterStore& roster, PairRateLimiter& limiter, std::uint64_t now,
    std::chrono::milliseconds hello_limit = kHelloLimit);

// Everything after admission: the step and seed checks, Announce, the SPAKE2 round trip and the
// verdict. Reads and writes strictly alternate; nothing is read after the Confirm. A Seed too
// large for one frame (a huge roster) is refused with Abort(5, 0) in place of Done(true), so the
// joiner never takes the ceremony for a success it cannot complete. The halves are borrowed and
// must outlive the operation.
asio::awaitable<std::expected<void, PairError>> run_acceptor_rounds(quic::SendStream& send,
                                                                    quic::RecvStream& recv,
                                                                    CeremonyContext context);

// Writes an Abort and, once it is written, finishes the sending half. A failed write is returned
// and nothing is finished.
asio::awaitable<std::expected<void, PairError>> send_abort(quic::SendStream& send,
                                                           AbortReason reason, std::uint64_t value);

// The 6-digit code of `seed` at `step`, with leading zeros: the SPAKE2 password.
std::string ceremony_password(const SubnetSeed& seed, std::uint64_t step);

PairingOutcome pairing_outcome(const proto::NodePublicKey& dialer_key, std::string subnet,
                               std::optional<JoinerIntro> intro);

}  // namespace zor::net::pairing
