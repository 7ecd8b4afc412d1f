// Received stream bytes waiting for the application: appended in stream order, taken from the
// front. Storage grows in blocks, so neither side copies more than once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace zor::quic::detail {

class ByteQueue {
 public:
  void append(std::span<const std::uint8_t> data);
  // Removes and returns up to `max` bytes from the front.
  std::vector<std::uint8_t> take(std::size_t max);
  // Appends up to `max` bytes from the front to `out`; returns how many.
  std::size_t take_into(std::vector<std::uint8_t>& out, std::size_t max);
  std::size_t size() const { return size_; }
  // Drops everything; returns how many bytes were dropped.
  std::size_t clear();

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  using Block = std::array<std::uint8_t, kBlock>;

  std::unique_ptr<Block> new_block();
  void recycle(std::unique_ptr<Block> block);

  std::deque<std::unique_ptr<Block>> blocks_;
  // One emptied block kept for the next append, so a steady stream does not allocate.
  std::unique_ptr<Block> spare_;
  std::size_t head_ = 0;  // read offset in the first block
  std::size_t tail_ = 0;  // write offset in the last block
  std::size_t size_ = 0;
};

}  // namespace zor::quic::detail
