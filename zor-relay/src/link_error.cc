/*
 * Turns a link error into one line of text: a fixed phrase for its code, then the detail if there
 * is one.
 */
#include "zor/relay/link_error.h"

namespace zor::relay {

// The views point at string literals and never dangle. A value outside the listed codes gets the
// generic text at the end.
std::string_view link_error_text(LinkErrorCode code) {
  switch (code) {
    case LinkErrorCode::kUnknownFrame:
      return "relay frame: unknown frame type";
    case LinkErrorCode::kFrameLength:
      return "relay frame: length out of bounds";
    case LinkErrorCode::kUnexpectedFrame:
      return "relay frame: not allowed here";
    case LinkErrorCode::kTls:
      return "relay tls";
    case LinkErrorCode::kClosed:
      return "relay link closed";
    case LinkErrorCode::kBadAnswer:
      return "relay auth: the answer does not verify";
    case LinkErrorCode::kRefused:
      return "relay refused the link";
    case LinkErrorCode::kCredentials:
      return "relay credentials";
    case LinkErrorCode::kUrl:
      return "relay url";
    case LinkErrorCode::kTimedOut:
      return "relay link timed out";
  }
  return "relay link";
}

// With kUrl and the detail "not a host name" this gives "relay url: not a host name"; without a
// detail no colon is added.
std::string LinkError::message() const {
  std::string out(link_error_text(code));
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

}  // namespace zor::relay
