// A joiner for whole ceremonies over QUIC that follows the honest sequence unless told to
// deviate at one of its three turns (a wrong message, or a hang-up of some kind), and logs
// everything the accepting side sends until the stream ends.
//
//   JoinerScript script{.subnet = "home", .step = step, .password = "042137"};
//   script.confirm = ReflectTag{};
//   JoinerLog log = co_await play_joiner(*connection, joiner_key, script);
//   // log.received: Announce, Spake2, Done(false); log.ending: how the stream ended
//
// It answers Announce with Spake1 and Spake2 with Confirm, and otherwise only reads. A wrong
// code does not stop it: it confirms with its own key all the same, as a careless joiner would.
// Reads stop at the first failure (normally the end or reset of the stream), after at most a
// few frames more than a ceremony has. It never finishes its sending half unless told to.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zor/net/pairing/wire.h"
#include "zor/proto/crypto.h"
#include "zor/proto/identity.h"
#include "zor/quic/connection/connection.h"

namespace zor::testkit {

namespace pairing = ::zor::net::pairing;

// The turn's honest message.
struct Honest {};
// This payload in its place.
struct SendPayload {
  proto::Bytes payload;
};
// Confirm only: the responder's own tag sent back.
struct ReflectTag {};
// End the sending half instead of answering.
struct FinishSending {};
// Reset the sending half instead of answering, with kJoinerResetCode.
struct ResetSending {};
inline constexpr std::uint64_t kJoinerResetCode = 7;
// Close the whole connection (code 0) instead of answering; the log ends there.
struct CloseConnection {};

using JoinerTurn =
    std::variant<Honest, SendPayload, ReflectTag, FinishSending, ResetSending, CloseConnection>;

struct JoinerScript {
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<pairing::JoinerIntro> intro;
  std::string password;
  // Bytes written in place of the Hello frame, length prefix included.
  std::optional<proto::Bytes> first_frame;
  JoinerTurn spake1 = Honest{};
  JoinerTurn confirm = Honest{};
};

struct JoinerLog {
  std::vector<pairing::PairMessage> received;
  // Whether the responder's tag in Spake2 checked out with the joiner's code.
  std::optional<bool> responder_tag_ok;
  // The display text of the read error that ended the log.
  std::string ending;
};

// Whether the log ended where the accepting side finished its sending half after what it sent,
// or where it dropped the stream without finishing it (a reset).
bool stream_finished(const JoinerLog& log);
bool stream_dropped(const JoinerLog& log);

// Opens the ceremony's stream on `connection` and plays the script on it. `own_key` is the key
// the joiner's endpoint presented, which the transcript binds.
asio::awaitable<JoinerLog> play_joiner(quic::Connection connection, proto::NodePublicKey own_key,
                                       JoinerScript script);

// A frame of `payload` as it goes on the wire: u32 big-endian length, then the payload.
proto::Bytes frame_of(proto::ByteView payload);

}  // namespace zor::testkit
