#include "zor/relay/write_queue.h"

namespace zor::relay {

bool WriteQueue::push(FrameType type, std::span<const std::uint8_t> key,
                      std::span<const std::uint8_t> body) {
  const std::size_t size = kHeaderSize + key.size() + body.size();
  if (bytes_ + size > max_bytes_) {
    ++dropped_;
    return false;
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(size);
  append_frame(frame, type, key, body);
  bytes_ += size;
  frames_.push_back(std::move(frame));
  return true;
}

void WriteQueue::take(std::vector<std::uint8_t>& out, std::size_t max) {
  while (!frames_.empty() && (out.empty() || out.size() + frames_.front().size() <= max)) {
    auto& frame = frames_.front();
    out.insert(out.end(), frame.begin(), frame.end());
    bytes_ -= frame.size();
    frames_.pop_front();
  }
}

void WriteQueue::clear() {
  frames_.clear();
  bytes_ = 0;
}

}  // namespace zor::relay
