/*
 * Turns error codes and close reasons into readable text. Both message() methods start from a
 * fixed phrase chosen by a switch and append what detail there is. The reason text of a close goes
 * through append_escaped(), so its bytes cannot break the quoted output.
 */
#include "zor/quic/error.h"

#include <cstdio>
#include <string>

namespace zor::quic {

std::string_view error_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::kInvalidArgument:
      return "invalid argument";
    case ErrorCode::kBindFailed:
      return "could not bind socket";
    case ErrorCode::kEndpointClosed:
      return "endpoint closed";
    case ErrorCode::kNoAddress:
      return "no usable address";
    case ErrorCode::kHandshakeFailed:
      return "handshake failed";
    case ErrorCode::kConnectionClosed:
      return "connection closed";
    case ErrorCode::kCancelled:
      return "operation cancelled";
    case ErrorCode::kStreamReset:
      return "stream reset by peer";
    case ErrorCode::kStreamStopped:
      return "stream stopped by peer";
    case ErrorCode::kStreamFinished:
      return "stream already finished";
    case ErrorCode::kUnexpectedEnd:
      return "stream ended early";
    case ErrorCode::kTooLong:
      return "stream longer than the limit";
  }
  // The switch has no default, so a value outside the listed cases ends here.
  return "unknown error";
}

std::string Error::message() const {
  std::string out(error_text(code));
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

std::string_view close_kind_text(CloseReason::Kind kind) {
  switch (kind) {
    case CloseReason::Kind::kLocal:
      return "closed locally";
    case CloseReason::Kind::kPeer:
      return "closed by peer";
    case CloseReason::Kind::kPeerError:
      return "peer reported a transport error";
    case CloseReason::Kind::kLocalError:
      return "transport error";
    case CloseReason::Kind::kTimedOut:
      return "timed out";
    case CloseReason::Kind::kReset:
      return "reset by peer";
    case CloseReason::Kind::kEndpointClosed:
      return "endpoint closed";
  }
  return "closed";
}

namespace {

// Copies printable ASCII and writes other bytes as a backslash, x and two hex digits: a newline
// becomes \x0a. The backslash itself is escaped too, so the result stays unambiguous.
void append_escaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      // Backslash, x, two digits and the terminating zero fill the five bytes exactly.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string CloseReason::message() const {
  std::string out(close_kind_text(kind));
  switch (kind) {
    case Kind::kLocal:
    case Kind::kPeer:
      out += ": code " + std::to_string(code);
      break;
    // These codes print in hex and the two above in decimal: 256 reads 0x100 here.
    case Kind::kPeerError:
    case Kind::kLocalError: {
      // The text needs 26 bytes at most: 9 fixed characters, 16 hex digits and the terminator.
      char buf[32];
      std::snprintf(buf, sizeof buf, ": code 0x%llx", static_cast<unsigned long long>(code));
      out += buf;
      break;
    }
    case Kind::kTimedOut:
    case Kind::kReset:
    case Kind::kEndpointClosed:
      break;
  }
  if (!reason.empty()) {
    out += ", reason \"";
    append_escaped(out, reason);
    out += '"';
  }
  return out;
}

}  // namespace zor::quic
