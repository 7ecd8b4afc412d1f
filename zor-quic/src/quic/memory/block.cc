/*
 * Gives Block its storage, either a slot of the shared slab pool or a heap array, and records
 * which in pooled_ so that release returns it to the right place. Each block owns its memory
 * alone: moves empty the source, copies allocate anew. Appending never grows a block, so capacity
 * is settled at creation.
 */
#include "zor/quic/memory/block.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "quic/memory/slab_pool.h"

namespace zor::quic {

Block Block::with_room(std::size_t capacity) {
  // With 64 KiB slots, a request for 40000 bytes gets a whole slot and its full capacity; one for
  // 20000 gets a heap array of exactly that size.
  if (capacity >= kStreamBlock / 2 && capacity <= kStreamBlock) {
    return Block(detail::take_slot(), kStreamBlock, true);
  }
  if (capacity == 0) return Block();
  return Block(new std::uint8_t[capacity], capacity, false);
}

Block Block::copy_of(std::span<const std::uint8_t> bytes) {
  Block block = with_room(bytes.size());
  block.append(bytes);
  return block;
}

Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      pooled_(std::exchange(other.pooled_, false)) {}

Block& Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    pooled_ = std::exchange(other.pooled_, false);
  }
  return *this;
}

Block::~Block() { release(); }

Block::Block(const Block& other) : Block(copy_of(other.bytes())) {}

Block& Block::operator=(const Block& other) {
  // The copy is complete before the old storage is released, so a failed allocation leaves this
  // block unchanged.
  if (this != &other) *this = copy_of(other.bytes());
  return *this;
}

void Block::release() {
  if (data_ == nullptr) return;
  if (pooled_) {
    detail::give_back_slot(data_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  pooled_ = false;
}

std::size_t Block::append(std::span<const std::uint8_t> bytes) {
  // Bytes that do not fit are left out; the caller must check the returned count.
  const std::size_t n = std::min(bytes.size(), capacity_ - size_);
  if (n > 0) std::memcpy(data_ + size_, bytes.data(), n);
  size_ += n;
  return n;
}

bool operator==(const Block& a, const Block& b) { return std::ranges::equal(a.bytes(), b.bytes()); }

void keep_receive_buffers(std::size_t bytes) { detail::keep_free_slots(bytes / kStreamBlock); }

std::size_t pooled_blocks_in_use() {
  // One snapshot under the pool's lock, so both numbers agree: 3 slabs of 32 slots with 90 free
  // give 6 in use.
  const detail::SlabPoolState state = detail::slab_pool_state();
  return state.slabs * (detail::kSlabBytes / kStreamBlock) - state.free_slots;
}

}  // namespace zor::quic
