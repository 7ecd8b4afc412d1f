// Reads frames from a relay link through one fixed buffer: a read takes whatever TLS has (often
// several frames), and frames are handed out one by one as views into the buffer.
//
//   FrameReader reader(Sender::kRelay);
//   for (;;) {
//     auto frame = co_await reader.next(link);   // valid until the next call
//     if (!frame) break;                          // frame.error(): closed, unknown type, ...
//   }
//
// The buffer never grows: a header is checked as soon as its 3 bytes are in, so a claimed length
// reserves nothing.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zor/relay/frame.h"
#include "zor/relay/tls_link.h"

namespace zor::relay {

class FrameReader {
 public:
  // `buffer` bytes are read at most at once (never fewer than one largest frame): a relay with
  // many clients keeps it small, an endpoint reading a fast stream larger.
  explicit FrameReader(Sender sender, std::size_t buffer = kDefaultBuffer)
      : sender_(sender), buffer_(std::max(buffer, kMaxFrame)) {}

  static constexpr std::size_t kDefaultBuffer = 16 * 1024 + kMaxFrame;

  // Errors: those of decode_header, and of TlsLink::read_some.
  asio::awaitable<LinkResult<Frame>> next(TlsLink& link);

  // Whether next() has a whole frame (or a refusal) at hand, so it completes without reading.
  bool ready() const;

 private:
  Sender sender_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace zor::relay
