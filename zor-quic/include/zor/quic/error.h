// Errors of the QUIC layer and the reason a connection ended.
//
//   std::expected<Connection, Error> c = co_await endpoint->connect(peer, "zor-core/net/0");
//   if (!c) log(c.error().message());   // "handshake failed: peer key does not match ..."
//
// Callers branch on `Error::code` and `CloseReason::kind`; the texts are for people.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zor::quic {

enum class ErrorCode {
  kInvalidArgument,
  kBindFailed,
  kEndpointClosed,
  kNoAddress,
  kHandshakeFailed,
  kConnectionClosed,
  kCancelled,
  kStreamReset,
  kStreamStopped,
  kStreamFinished,
  kUnexpectedEnd,
  kTooLong,
};

// The fixed display text of a code.
std::string_view error_text(ErrorCode code);

struct Error {
  ErrorCode code;
  // What the lower layer or the peer said; may be empty.
  std::string detail;

  // The code's text, then ": " and the detail when there is one.
  std::string message() const;
};

template <typename T>
using Result = std::expected<T, Error>;

// Why a connection is closed.
struct CloseReason {
  enum class Kind {
    kLocal,           // this side closed it (also: its last handle was released)
    kPeer,            // the peer closed it with an application code
    kPeerError,       // the peer closed it with a transport error
    kLocalError,      // this side found a transport or handshake error
    kTimedOut,        // idle or handshake time-out
    kReset,           // the peer answered with a stateless reset
    kEndpointClosed,  // the local endpoint was closed
  };

  Kind kind;
  // The application code (kLocal, kPeer) or the QUIC transport error code (kPeerError,
  // kLocalError); 0 otherwise.
  std::uint64_t code = 0;
  // The reason phrase as sent, byte for byte; may hold any bytes the peer chose.
  std::string reason;

  // For example `closed by peer: code 42, reason "bye"`. Control characters and bytes above
  // 0x7e of the reason are written as \xNN.
  std::string message() const;
};

std::string_view close_kind_text(CloseReason::Kind kind);

}  // namespace zor::quic
