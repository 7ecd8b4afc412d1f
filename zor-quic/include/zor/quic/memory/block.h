// Received bytes in one piece of memory, as a receiving half keeps them and hands them on.
//
//   auto block = co_await recv.read_block(kStreamBlock);  // the block the QUIC layer filled
//   history.push_back(std::move(*block));                   // kept without a copy
//   ...                                                      // dropped: its memory is reused
//
// A block of at least half of kStreamBlock bytes lives in a slot of the process's block pool
// (which serves the QUIC layer's send buffers too): slabs of 2 MiB, mapped 2 MiB-aligned and
// advised as huge pages, so that where the system has transparent huge pages (in madvise or
// always mode) a fresh slab costs one page fault rather than 512; elsewhere the slabs are plain
// pages. A smaller block has a heap allocation of its own size, so that a history of small
// chunks does not hold a slot for each. Dropping a block gives its slot back to the pool: a slab
// whose slots are all free is unmapped unless the pool keeps it (see keep_receive_buffers).
// Blocks may be dropped on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zor::quic {

// The size of the pooled blocks that hold stream bytes, received and sent alike.
inline constexpr std::size_t kStreamBlock = 64 * 1024;

class Block {
 public:
  // Empty, with no room.
  Block() = default;
  // Empty, with room for `capacity` bytes: a pool slot (capacity kStreamBlock) for half a
  // block up to a block, else a heap allocation of exactly `capacity`. Throws std::bad_alloc.
  static Block with_room(std::size_t capacity);
  static Block copy_of(std::span<const std::uint8_t> bytes);

  Block(Block&& other) noexcept;
  Block& operator=(Block&& other) noexcept;
  ~Block();
  // A copy is copy_of(other): the bytes in room of its own.
  Block(const Block& other);
  Block& operator=(const Block& other);

  // Appends as much of `bytes` as there is room for; returns how much.
  std::size_t append(std::span<const std::uint8_t> bytes);
  // Forgets the bytes and keeps the room.
  void clear() { size_ = 0; }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The memory the block holds, which is what keeping it costs.
  std::size_t capacity() const { return capacity_; }
  // Whether the memory is a slot of the receive pool.
  bool pooled() const { return pooled_; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return bytes(); }

  // Same bytes; where they live does not matter.
  friend bool operator==(const Block& a, const Block& b);

 private:
  Block(std::uint8_t* data, std::size_t capacity, bool pooled)
      : data_(data), capacity_(capacity), pooled_(pooled) {}
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool pooled_ = false;
};

// From now on the pool keeps up to `bytes` of free slots mapped (16 MiB at least; never lowered).
// Whoever keeps received blocks in bulk sets it to what it may hold, so that all it lets go of
// serves the next blocks: a fresh page costs a fault, which on a virtual machine weighs more than
// copying the page's bytes many times over. Whole free slabs past the first 16 MiB are lazily
// freed (MADV_FREE): the system takes their pages back when it needs memory, and until then they
// are reused without a fault. Thread-safe.
void keep_receive_buffers(std::size_t bytes);

// How many pooled blocks exist in the process now (their slots are taken). Thread-safe.
std::size_t pooled_blocks_in_use();

}  // namespace zor::quic
