#include "zor/quic/memory/block.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quic/memory/slab_pool.h"

namespace zor::quic {
namespace {

using detail::kSlabBytes;
using detail::slab_pool_state;

constexpr std::size_t kSlotsPerSlab = kSlabBytes / kStreamBlock;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// Whether `address` lies in a mapping of this process.
bool mapped(const void* address) {
  const auto page = reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t{4095};
  unsigned char resident = 0;
  return ::mincore(reinterpret_cast<void*>(page), 4096, &resident) == 0 || errno != ENOMEM;
}

std::uintptr_t slab_of(const std::uint8_t* slot) {
  return reinterpret_cast<std::uintptr_t>(slot) & ~(kSlabBytes - 1);
}

// Whether every page of the kStreamBlock bytes at `slot` is in memory.
bool resident(const std::uint8_t* slot) {
  constexpr std::size_t kPages = kStreamBlock / 4096;
  unsigned char pages[kPages] = {};
  if (::mincore(const_cast<std::uint8_t*>(slot), kStreamBlock, pages) != 0) return false;
  return std::ranges::all_of(pages, [](unsigned char page) { return (page & 1) != 0; });
}

// What the process holds lazily freed (MADV_FREE) and not yet taken back by the system.
std::size_t lazily_freed_kib() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("LazyFree:")) return std::stoul(line.substr(9));
  }
  return 0;
}

// The VmFlags line of the mapping that holds `address`, from /proc/self/smaps.
std::string vm_flags_of(const void* address) {
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= target && target < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return {};
}

// Takes every free slot the pool holds, so that what a test takes next comes from slabs of its
// own (other tests of this program may have left free slots behind).
std::vector<Block> drain_free_slots() {
  std::vector<Block> held;
  while (slab_pool_state().free_slots > 0) held.push_back(Block::with_room(kStreamBlock));
  return held;
}

TEST(BlockTest, RoomIsASlotFromHalfABlockUpToABlockAndTheHeapElsewhere) {
  struct Case {
    const char* name;
    std::size_t asked;
    std::size_t capacity;
    bool pooled;
  };
  const Case cases[] = {
      {"nothing", 0, 0, false},
      {"one byte", 1, 1, false},
      {"just under half a block", kStreamBlock / 2 - 1, kStreamBlock / 2 - 1, false},
      {"half a block", kStreamBlock / 2, kStreamBlock, true},
      {"a block", kStreamBlock, kStreamBlock, true},
      {"just over a block", kStreamBlock + 1, kStreamBlock + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = pattern(c.asked, 9);
    Block block = Block::copy_of(bytes);
    EXPECT_EQ(block.capacity(), c.capacity);
    EXPECT_EQ(block.pooled(), c.pooled);
    EXPECT_EQ(block.size(), c.asked);
    EXPECT_TRUE(std::ranges::equal(block.bytes(), bytes));
    // What fits beyond the copy is the rest of its room.
    EXPECT_EQ(block.append(pattern(kStreamBlock, 0)), c.capacity - c.asked);
  }
}

TEST(BlockTest, AppendsUpToItsRoomAndMovesLeaveNothingBehind) {
  const auto bytes = pattern(kStreamBlock + 100, 1);
  Block block = Block::with_room(kStreamBlock);
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(block.append(std::span(bytes).first(10)), 10u);
  EXPECT_EQ(block.append(std::span(bytes).subspan(10)), kStreamBlock - 10);
  EXPECT_TRUE(std::ranges::equal(block.bytes(), std::span(bytes).first(kStreamBlock)));

  const std::uint8_t* storage = block.data();
  Block moved = std::move(block);
  EXPECT_EQ(moved.data(), storage);
  EXPECT_EQ(block.data(), nullptr);  // NOLINT(bugprone-use-after-move): a moved-from block
  EXPECT_EQ(block.capacity(), 0u);
  EXPECT_EQ(block.size(), 0u);
  Block other = Block::copy_of(std::span(bytes).first(3));
  other = std::move(moved);
  EXPECT_EQ(other.data(), storage);
  EXPECT_EQ(other.size(), kStreamBlock);

  other.clear();
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(other.capacity(), kStreamBlock);
}

TEST(BlockTest, EqualityComparesBytesWhereverTheyLive) {
  const auto bytes = pattern(kStreamBlock / 2, 4);
  Block pooled = Block::copy_of(bytes);
  Block heap = Block::with_room(kStreamBlock + 1);
  heap.append(bytes);
  ASSERT_NE(pooled.pooled(), heap.pooled());
  EXPECT_EQ(pooled, heap);
  heap.append(bytes);
  EXPECT_NE(pooled, heap);
  EXPECT_EQ(Block(), Block::copy_of({}));
}

// A dropped block's slot serves the next take, with the memory it had: a history that lets go
// of blocks feeds the next ones with pages already faulted in.
TEST(SlabPoolTest, DroppedBlocksSlotsAreTakenAgain) {
  detail::set_slab_pool_for_testing(4 * kSlotsPerSlab, false, false);
  auto held = drain_free_slots();
  std::set<const std::uint8_t*> first;
  {
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < 2 * kSlotsPerSlab; ++i) {
      blocks.push_back(Block::copy_of(pattern(kStreamBlock, static_cast<std::uint8_t>(i))));
      first.insert(blocks.back().data());
    }
    ASSERT_EQ(first.size(), 2 * kSlotsPerSlab);
    EXPECT_EQ(slab_pool_state().free_slots, 0u);
  }
  EXPECT_EQ(slab_pool_state().free_slots, 2 * kSlotsPerSlab);
  std::set<const std::uint8_t*> again;
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < 2 * kSlotsPerSlab; ++i) {
    blocks.push_back(Block::with_room(kStreamBlock));
    EXPECT_TRUE(blocks.back().empty());
    again.insert(blocks.back().data());
  }
  EXPECT_EQ(again, first);
}

// Free slots beyond what the pool keeps go back to the system once their whole slab is free; a
// slab with a block still in use stays.
TEST(SlabPoolTest, WholeFreeSlabsBeyondTheKeptRoomAreUnmapped) {
  detail::set_slab_pool_for_testing(0, false, false);
  auto held = drain_free_slots();
  const std::size_t slabs_before = slab_pool_state().slabs;
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < 3 * kSlotsPerSlab; ++i) {
    blocks.push_back(Block::with_room(kStreamBlock));
  }
  EXPECT_EQ(slab_pool_state().slabs, slabs_before + 3);
  const std::uint8_t* last = blocks.back().data();
  Block kept = std::move(blocks.back());
  blocks.pop_back();
  std::vector<const std::uint8_t*> released;
  for (const Block& block : blocks) {
    if (slab_of(block.data()) != slab_of(last)) released.push_back(block.data());
  }
  ASSERT_EQ(released.size(), 2 * kSlotsPerSlab);
  blocks.clear();
  EXPECT_EQ(slab_pool_state().slabs, slabs_before + 1);
  EXPECT_EQ(slab_pool_state().free_slots, kSlotsPerSlab - 1);
  for (const std::uint8_t* slot : released) EXPECT_FALSE(mapped(slot));
  EXPECT_TRUE(mapped(last));
  kept = Block();
  EXPECT_EQ(slab_pool_state().slabs, slabs_before);
  EXPECT_FALSE(mapped(last));
}

TEST(SlabPoolTest, KeptRoomFollowsTheKeeperAndIsNeverLowered) {
  detail::set_slab_pool_for_testing(0, false, false);
  keep_receive_buffers(std::size_t{1} << 30);
  keep_receive_buffers(kStreamBlock);
  EXPECT_EQ(slab_pool_state().kept_slots, std::size_t{1} << 14);
}

// Whole free slabs within the kept room stay mapped, but past the first 16 MiB of free slots the
// system may take their pages back (they count as lazily freed) until they are written again.
TEST(SlabPoolTest, FreeSlabsPastTheDefaultRoomAreLazilyFreed) {
  constexpr std::size_t kDefaultSlots = 256;
  constexpr std::size_t kExtraSlabs = 3;
  detail::set_slab_pool_for_testing(kDefaultSlots + 8 * kSlotsPerSlab, false, false);
  auto held = drain_free_slots();
  const std::size_t lazy_before = lazily_freed_kib();
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < kDefaultSlots + kExtraSlabs * kSlotsPerSlab; ++i) {
    blocks.push_back(Block::copy_of(std::vector<std::uint8_t>(kStreamBlock, 0x5a)));
  }
  std::vector<const std::uint8_t*> slots;
  for (const Block& block : blocks) slots.push_back(block.data());
  blocks.clear();
  EXPECT_EQ(slab_pool_state().free_slots, kDefaultSlots + kExtraSlabs * kSlotsPerSlab);
  for (const std::uint8_t* slot : slots) EXPECT_TRUE(mapped(slot));
  // The kernel counts lazily freed pages in batches: a few of the last may not show yet.
  EXPECT_GE(lazily_freed_kib(), lazy_before + (kExtraSlabs - 1) * (kSlabBytes >> 10));
  // Taken again, they hold what is written to them.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    blocks.push_back(Block::copy_of(pattern(kStreamBlock, static_cast<std::uint8_t>(i))));
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_TRUE(
        std::ranges::equal(blocks[i].bytes(), pattern(kStreamBlock, static_cast<std::uint8_t>(i))));
  }
  EXPECT_LT(lazily_freed_kib(), lazy_before + (kSlabBytes >> 10));
}

TEST(SlabPoolTest, FreeSlabsWithinTheKeptRoomStayMapped) {
  detail::set_slab_pool_for_testing(0, false, false);
  keep_receive_buffers(2 * kSlabBytes);
  auto held = drain_free_slots();
  const std::size_t slabs_before = slab_pool_state().slabs;
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < 3 * kSlotsPerSlab; ++i) {
    blocks.push_back(Block::with_room(kStreamBlock));
  }
  std::vector<const std::uint8_t*> slots;
  for (const Block& block : blocks) slots.push_back(block.data());
  blocks.clear();
  EXPECT_EQ(slab_pool_state().slabs, slabs_before + 2);
  EXPECT_EQ(slab_pool_state().free_slots, 2 * kSlotsPerSlab);
  std::size_t still_mapped = 0;
  for (const std::uint8_t* slot : slots) still_mapped += mapped(slot) ? 1 : 0;
  EXPECT_EQ(still_mapped, 2 * kSlotsPerSlab);
}

// Where the system has transparent huge pages, slabs are advised as such (the "hg" flag), so
// that one fault brings a whole slab in.
TEST(SlabPoolTest, SlabsAreAdvisedAsHugePagesWhereTheSystemHasThem) {
  const bool huge = [] {
    std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(file, modes);
    return modes.find("[always]") != std::string::npos ||
           modes.find("[madvise]") != std::string::npos;
  }();
  if (!huge) GTEST_SKIP() << "no transparent huge pages here";
  detail::set_slab_pool_for_testing(0, true, false);
  auto held = drain_free_slots();
  Block block = Block::with_room(kStreamBlock);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data()) % kStreamBlock, 0u);
  EXPECT_NE(vm_flags_of(block.data()).find(" hg"), std::string::npos) << vm_flags_of(block.data());

  detail::set_slab_pool_for_testing(0, false, false);
  auto held_too = drain_free_slots();
  Block plain = Block::with_room(kStreamBlock);
  EXPECT_EQ(vm_flags_of(plain.data()).find(" hg"), std::string::npos) << vm_flags_of(plain.data());
}

// While takers use up the free slots, the next slabs are mapped and faulted in ahead of them (four
// slabs of free slots), never beyond the room the pool keeps.
TEST(SlabPoolTest, SlabsArePreparedAheadOfTakersWithinTheKeptRoom) {
  struct Case {
    const char* name;
    std::size_t kept_slots;
    std::size_t prepared_slabs;
  };
  const Case cases[] = {
      {"room for eight slabs", 8 * kSlotsPerSlab, 4},
      {"room for three slabs", 3 * kSlotsPerSlab, 2},
      {"no room", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::set_slab_pool_for_testing(0, false, false);
    auto held = drain_free_slots();
    const std::size_t slabs_before = slab_pool_state().slabs;
    detail::set_slab_pool_for_testing(c.kept_slots, false, true);
    // No free slot: this take maps a slab itself, and leaves the rest of it free.
    std::vector<Block> blocks;
    blocks.push_back(Block::with_room(kStreamBlock));
    detail::wait_until_prepared();
    EXPECT_EQ(slab_pool_state().slabs, slabs_before + 1 + c.prepared_slabs);
    EXPECT_EQ(slab_pool_state().free_slots, (1 + c.prepared_slabs) * kSlotsPerSlab - 1);

    // Every slot of the prepared slabs is in memory before anyone took it.
    detail::set_slab_pool_for_testing(c.kept_slots, false, false);
    const std::uintptr_t mapped_by_taker = slab_of(blocks.front().data());
    std::size_t prepared_slots = 0;
    while (slab_pool_state().free_slots > 0) {
      blocks.push_back(Block::with_room(kStreamBlock));
      if (slab_of(blocks.back().data()) == mapped_by_taker) continue;
      ++prepared_slots;
      EXPECT_TRUE(resident(blocks.back().data()));
    }
    EXPECT_EQ(prepared_slots, c.prepared_slabs * kSlotsPerSlab);
    EXPECT_EQ(slab_pool_state().free_slots, 0u);
    // Put back before the held slots, so that the next case starts from a pool it drains again.
    blocks.clear();
  }
}

// The preparing thread only saves takers time: when it cannot map a slab (the system is out of
// memory) or cannot be started at all (the thread limit), takes still get their slots from slabs
// they map themselves, and once it can again it prepares as before.
TEST(SlabPoolTest, TakersDoWithoutAPreparerThatFails) {
  struct Case {
    const char* name;
    detail::PreparerFaults faults;
  };
  const Case cases[] = {
      {"its mappings fail", {.map_fails = true}},
      {"it cannot be started", {.start_fails = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::set_slab_pool_for_testing(0, false, false);
    auto held = drain_free_slots();
    const std::size_t slabs_before = slab_pool_state().slabs;
    detail::set_slab_pool_for_testing(8 * kSlotsPerSlab, false, true);
    detail::set_preparer_faults_for_testing(c.faults);
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < 2 * kSlotsPerSlab; ++i) {
      blocks.push_back(Block::with_room(kStreamBlock));
    }
    detail::wait_until_prepared();
    EXPECT_EQ(slab_pool_state().slabs, slabs_before + 2);
    EXPECT_EQ(slab_pool_state().free_slots, 0u);

    detail::set_preparer_faults_for_testing({});
    // This take maps a third slab itself; the preparer adds four more behind it.
    blocks.push_back(Block::with_room(kStreamBlock));
    detail::wait_until_prepared();
    EXPECT_EQ(slab_pool_state().slabs, slabs_before + 3 + 4);
    blocks.clear();
  }
}

// Blocks taken and dropped on several threads at once each get a slot of their own, while the
// preparing thread adds slabs.
TEST(SlabPoolTest, ThreadsTakeAndDropBlocksConcurrently) {
  detail::set_slab_pool_for_testing(8 * kSlotsPerSlab, false, true);
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  constexpr std::size_t kHeld = 8;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      std::vector<Block> blocks;
      for (int round = 0; round < kRounds; ++round) {
        const auto fill = static_cast<std::uint8_t>(t * 31 + round);
        blocks.push_back(Block::copy_of(std::vector<std::uint8_t>(kStreamBlock, fill)));
        if (blocks.size() < kHeld) continue;
        for (const Block& block : blocks) {
          const std::uint8_t first = block.data()[0];
          if (!std::ranges::all_of(block.bytes(), [&](std::uint8_t b) { return b == first; })) {
            ++failures[static_cast<std::size_t>(t)];
          }
        }
        blocks.erase(blocks.begin(), blocks.begin() + kHeld / 2);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace zor::quic
