#include "zor/relay/frame_reader.h"

#include <cstring>

namespace zor::relay {

asio::awaitable<LinkResult<Frame>> FrameReader::next(TlsLink& link) {
  for (;;) {
    auto decoded = decode_frame(
        sender_, std::span<const std::uint8_t>(buffer_.data() + begin_, end_ - begin_));
    if (!decoded) co_return std::unexpected(decoded.error());
    if (*decoded) {
      begin_ += (*decoded)->size;
      co_return (*decoded)->frame;
    }
    // Not a whole frame yet: make room behind it (it fits, being at most kMaxFrame) and read.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    auto n = co_await link.read_some(std::span(buffer_.data() + end_, buffer_.size() - end_));
    if (!n) co_return std::unexpected(n.error());
    end_ += *n;
  }
}

bool FrameReader::ready() const {
  auto decoded =
      decode_frame(sender_, std::span<const std::uint8_t>(buffer_.data() + begin_, end_ - begin_));
  return !decoded || decoded->has_value();
}

}  // namespace zor::relay
