#include "zor/relay/write_queue.h"

namespace zor::relay {

namespace {

// Room kept once the queue drains: a batch's worth, so that a busy link does not allocate again
// for every burst, while an idle one holds little.
constexpr std::size_t kKeptCapacity = 64 * 1024;

std::size_t frame_size_at(const std::uint8_t* header) {
  return kHeaderSize + ((std::size_t{header[1]} << 8) | header[2]);
}

}  // namespace

bool WriteQueue::push(FrameType type, std::span<const std::uint8_t> key,
                      std::span<const std::uint8_t> body) {
  const std::size_t size = kHeaderSize + key.size() + body.size();
  if (bytes() + size > max_bytes_) {
    ++dropped_;
    return false;
  }
  append_frame(buffer_, type, key, body);
  return true;
}

void WriteQueue::take(std::vector<std::uint8_t>& out, std::size_t max) {
  std::size_t n = 0;
  while (head_ + n < buffer_.size()) {
    const std::size_t size = frame_size_at(buffer_.data() + head_ + n);
    if ((!out.empty() || n > 0) && out.size() + n + size > max) break;
    n += size;
  }
  if (out.empty() && head_ == 0 && n == buffer_.size() && buffer_.capacity() <= kKeptCapacity) {
    // All of it: the two buffers trade places, and nothing is copied (nor does the caller's
    // buffer keep the room of a past burst).
    out.swap(buffer_);
    buffer_.clear();
  } else {
    out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_),
               buffer_.begin() + static_cast<std::ptrdiff_t>(head_ + n));
    head_ += n;
  }
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  } else if (head_ >= buffer_.size() / 2) {
    // What is left is at most the half already sent, so moving it costs no more than that.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  if (buffer_.empty() && buffer_.capacity() > kKeptCapacity) {
    std::vector<std::uint8_t>().swap(buffer_);
  }
}

void WriteQueue::clear() {
  std::vector<std::uint8_t>().swap(buffer_);
  head_ = 0;
}

}  // namespace zor::relay
