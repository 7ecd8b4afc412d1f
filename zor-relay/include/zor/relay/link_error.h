// Errors of the relay link, on either side.
//
//   auto frame = co_await read_frame(link, Sender::kClient, buffer);
//   if (!frame) log(frame.error().message());   // "relay frame: unknown frame type"
//
// Callers branch on `LinkError::code`; the texts are for people.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zor::relay {

enum class LinkErrorCode {
  kUnknownFrame,
  kFrameLength,
  kUnexpectedFrame,
  kTls,
  kClosed,
  kBadAnswer,
  kRefused,
  kCredentials,
  kUrl,
  kTimedOut,
};

std::string_view link_error_text(LinkErrorCode code);

struct LinkError {
  LinkErrorCode code;
  // What the lower layer said; may be empty.
  std::string detail;

  // The code's text, then ": " and the detail when there is one.
  std::string message() const;
};

template <typename T>
using LinkResult = std::expected<T, LinkError>;

}  // namespace zor::relay
