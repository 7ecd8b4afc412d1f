#include "quic/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace zor::quic::detail {

std::unique_ptr<ByteQueue::Block> ByteQueue::new_block() {
  if (spare_) return std::move(spare_);
  return std::make_unique_for_overwrite<Block>();
}

void ByteQueue::recycle(std::unique_ptr<Block> block) {
  if (!spare_) spare_ = std::move(block);
}

void ByteQueue::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (blocks_.empty() || tail_ == kBlock) {
      blocks_.push_back(new_block());
      tail_ = 0;
    }
    std::size_t n = std::min(data.size(), kBlock - tail_);
    std::memcpy(blocks_.back()->data() + tail_, data.data(), n);
    tail_ += n;
    size_ += n;
    data = data.subspan(n);
  }
}

std::size_t ByteQueue::take_into(std::vector<std::uint8_t>& out, std::size_t max) {
  std::size_t want = std::min(max, size_);
  std::size_t done = 0;
  // Geometric growth: a reader that collects a long stream in many small takes (read_to_end
  // over a path that delivers datagram by datagram) would otherwise copy it all each time.
  if (out.capacity() < out.size() + want) {
    out.reserve(std::max(out.size() + want, 2 * out.capacity()));
  }
  while (done < want) {
    std::size_t end = blocks_.size() == 1 ? tail_ : kBlock;
    std::size_t n = std::min(want - done, end - head_);
    const std::uint8_t* src = blocks_.front()->data() + head_;
    out.insert(out.end(), src, src + n);
    head_ += n;
    done += n;
    if (head_ == end) {
      recycle(std::move(blocks_.front()));
      blocks_.pop_front();
      head_ = 0;
      if (blocks_.empty()) tail_ = 0;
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
  std::size_t n = size_;
  blocks_.clear();
  spare_.reset();
  head_ = tail_ = size_ = 0;
  return n;
}

}  // namespace zor::quic::detail
