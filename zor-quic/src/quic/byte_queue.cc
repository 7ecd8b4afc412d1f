#include "quic/byte_queue.h"

#include <algorithm>
#include <utility>

#include "zor/quic/stream.h"

namespace zor::quic::detail {

std::vector<std::uint8_t> ByteQueue::new_block() {
  if (spare_.capacity() == kReceiveBlock) return std::exchange(spare_, {});
  return take_receive_buffer();
}

void ByteQueue::recycle(std::vector<std::uint8_t> block) {
  block.clear();
  if (spare_.capacity() == 0) {
    spare_ = std::move(block);
  } else {
    give_back_receive_buffer(std::move(block));
  }
}

void ByteQueue::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().size() == kReceiveBlock) blocks_.push_back(new_block());
    std::vector<std::uint8_t>& tail = blocks_.back();
    const std::size_t n = std::min(data.size(), kReceiveBlock - tail.size());
    tail.insert(tail.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    size_ += n;
    data = data.subspan(n);
  }
}

std::size_t ByteQueue::take_into(std::vector<std::uint8_t>& out, std::size_t max) {
  const std::size_t want = std::min(max, size_);
  if (want == 0) return 0;
  std::vector<std::uint8_t>& front = blocks_.front();
  // Handed on only when it is exactly what is asked for (blocks before the last are full, so a
  // read of at most a block usually is); a small remainder is copied instead, so that a history
  // of such chunks does not hold a whole block for each.
  if (out.empty() && head_ == 0 && front.size() == want && want >= kReceiveBlock / 2) {
    const std::size_t n = front.size();
    out.swap(front);
    blocks_.pop_front();
    size_ -= n;
    return n;
  }
  std::size_t done = 0;
  // A copy of about a block goes into a pooled block, as if one had been handed on: whoever keeps
  // it gives it back, so a history of copies also reuses warm memory instead of fresh pages.
  if (out.capacity() == 0 && want >= kReceiveBlock / 2 && want <= kReceiveBlock) {
    out = take_receive_buffer();
  }
  // Geometric growth: a reader that collects a long stream in many small takes (read_to_end
  // over a path that delivers datagram by datagram) would otherwise copy it all each time.
  if (out.capacity() < out.size() + want) {
    out.reserve(std::max(out.size() + want, 2 * out.capacity()));
  }
  while (done < want) {
    std::vector<std::uint8_t>& block = blocks_.front();
    const std::size_t n = std::min(want - done, block.size() - head_);
    const auto from = block.begin() + static_cast<std::ptrdiff_t>(head_);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
    head_ += n;
    done += n;
    // A block is used up once read to its end and full; the last one may still be filled.
    if (head_ == block.size() && (block.size() == kReceiveBlock || blocks_.size() > 1)) {
      recycle(std::move(block));
      blocks_.pop_front();
      head_ = 0;
    }
  }
  size_ -= done;
  return done;
}

std::vector<std::uint8_t> ByteQueue::take(std::size_t max) {
  std::vector<std::uint8_t> out;
  take_into(out, max);
  return out;
}

std::size_t ByteQueue::clear() {
  const std::size_t n = size_;
  blocks_.clear();
  spare_ = {};
  head_ = size_ = 0;
  return n;
}

}  // namespace zor::quic::detail
