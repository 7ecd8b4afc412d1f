#include "quic/memory/byte_queue.h"

#include <algorithm>
#include <utility>

namespace zor::quic::detail {

Block ByteQueue::new_block() {
  if (spare_.pooled()) return std::exchange(spare_, {});
  return Block::with_room(kStreamBlock);
}

void ByteQueue::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().size() == kStreamBlock) blocks_.push_back(new_block());
    const std::size_t n = blocks_.back().append(data);
    size_ += n;
    data = data.subspan(n);
  }
}

template <class Put>
void ByteQueue::drain(std::size_t n, Put put) {
  while (n > 0) {
    Block& block = blocks_.front();
    const std::size_t piece = std::min(n, block.size() - head_);
    put(block.bytes().subspan(head_, piece));
    head_ += piece;
    n -= piece;
    size_ -= piece;
    // A block is used up once read to its end and full; the last one may still be filled.
    if (head_ == block.size() && (block.size() == kStreamBlock || blocks_.size() > 1)) {
      block.clear();
      if (!spare_.pooled()) spare_ = std::move(block);
      blocks_.pop_front();
      head_ = 0;
    }
  }
}

std::size_t ByteQueue::take_into(std::vector<std::uint8_t>& out, std::size_t max) {
  const std::size_t want = std::min(max, size_);
  // Geometric growth: a reader that collects a long stream in many small takes (read_to_end
  // over a path that delivers datagram by datagram) would otherwise copy it all each time.
  if (out.capacity() < out.size() + want) {
    out.reserve(std::max(out.size() + want, 2 * out.capacity()));
  }
  drain(want, [&](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
  });
  return want;
}

Block ByteQueue::take_block(std::size_t max) {
  const std::size_t want = std::min({max, size_, kStreamBlock});
  if (want == 0) return {};
  Block& front = blocks_.front();
  // Handed on only when it is exactly what is asked for (blocks before the last are full, so a
  // read of a block usually is); a remainder is copied instead, so that a history of such
  // chunks does not hold a whole slot for each small one.
  if (head_ == 0 && front.size() == want && want >= kStreamBlock / 2) {
    Block taken = std::move(front);
    blocks_.pop_front();
    size_ -= want;
    return taken;
  }
  Block out = Block::with_room(want);
  drain(want, [&](std::span<const std::uint8_t> bytes) { out.append(bytes); });
  return out;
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
