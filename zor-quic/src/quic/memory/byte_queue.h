// Received stream bytes waiting for the application: appended in stream order, taken from the
// front. Storage grows in pooled blocks of kStreamBlock bytes; a block read that takes exactly
// the front block, at least half full, takes the block itself, so the bytes are copied once, from
// the packet, and whoever keeps them (a stream's history) owns the memory the QUIC layer filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "zor/quic/memory/block.h"

namespace zor::quic::detail {

class ByteQueue {
 public:
  void append(std::span<const std::uint8_t> data);
  // Removes and returns up to `max` bytes from the front.
  std::vector<std::uint8_t> take(std::size_t max);
  // Appends up to `max` bytes from the front to `out`; returns how many.
  std::size_t take_into(std::vector<std::uint8_t>& out, std::size_t max);
  // Removes up to min(max, kStreamBlock) bytes from the front: the front block itself when it
  // holds exactly those and is at least half full, else a copy (see Block::with_room).
  Block take_block(std::size_t max);
  std::size_t size() const { return size_; }
  // Drops everything; returns how many bytes were dropped.
  std::size_t clear();

 private:
  Block new_block();
  // Calls put(bytes) for the next `n` bytes from the front, in order, and removes them.
  template <class Put>
  void drain(std::size_t n, Put put);

  std::deque<Block> blocks_;
  // One emptied block kept for the next append, so a steady stream needs no pool.
  Block spare_;
  std::size_t head_ = 0;  // read offset in the first block
  std::size_t size_ = 0;
};

}  // namespace zor::quic::detail
