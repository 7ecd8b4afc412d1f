#include "quic/memory/slab_pool.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "zor/quic/memory/block.h"

namespace zor::quic::detail {
namespace {

constexpr std::size_t kSlotsPerSlab = kSlabBytes / kStreamBlock;
static_assert(kSlotsPerSlab == 32);
using SlotMask = std::uint32_t;  // bit i: slot i is free
constexpr SlotMask kAllFree = ~SlotMask{0};
// 16 MiB: enough to carry a few busy streams from one block to the next, little to hold idle.
constexpr std::size_t kDefaultKeptSlots = 256;
// The free slots the preparer keeps ready for takers: four slabs, about ten milliseconds of a fast
// stream, so that a preparer held up for a moment on a busy machine is still ahead.
constexpr std::size_t kPreparedSlots = 4 * kSlotsPerSlab;
constexpr std::chrono::milliseconds kPreparerLinger{200};

// Whether the system hands out transparent huge pages for memory advised so ("always" also
// honours the advice).
bool system_has_huge_pages() {
  std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(file, modes);
  return modes.find("[always]") != std::string::npos ||
         modes.find("[madvise]") != std::string::npos;
}

// A fresh slab, kSlabBytes-aligned: map one slab more than needed and cut the ends off. Null
// when the system has no memory for it.
std::uint8_t* map_slab(bool huge_pages) {
  const std::size_t span = 2 * kSlabBytes;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t base = (start + kSlabBytes - 1) & ~(kSlabBytes - 1);
  if (base > start) ::munmap(mapped, base - start);
  if (const std::uintptr_t end = base + kSlabBytes; end < start + span) {
    ::munmap(reinterpret_cast<void*>(end), start + span - end);
  }
  auto* slab = reinterpret_cast<std::uint8_t*>(base);
  // Refused only where the kernel has no huge pages at all: then the slab is plain pages.
  if (huge_pages) ::madvise(slab, kSlabBytes, MADV_HUGEPAGE);
  return slab;
}

void unmap_slab(std::uintptr_t base) { ::munmap(reinterpret_cast<void*>(base), kSlabBytes); }

// Faults the slab in: one write per page (after the first, a no-op on a huge page).
void touch_slab(std::uint8_t* slab) {
  for (std::size_t offset = 0; offset < kSlabBytes; offset += 4096) {
    static_cast<volatile std::uint8_t*>(slab)[offset] = 0;
  }
}

[[noreturn]] void foreign_slot() {
  std::fputs("zor-quic: a slot given back to the receive pool is not one of its own\n", stderr);
  std::abort();
}

struct Pool {
  std::mutex mutex;
  // Wakes the preparer, and whoever waits for it to be idle or gone.
  std::condition_variable prepare;
  bool preparing = false;
  bool preparer_running = false;
  bool prepare_ahead = true;
  std::map<std::uintptr_t, SlotMask> slabs;  // by base address
  std::set<std::uintptr_t> with_room;        // slabs with a free slot
  std::size_t free_slots = 0;
  std::size_t asked_slots = kDefaultKeptSlots;
  bool huge_pages = system_has_huge_pages();
  PreparerFaults faults;

  // Whether the preparer should add a slab: takers are near the end of the free slots, and one
  // more slab stays within what the pool keeps anyway.
  bool wants_slab() const {
    return prepare_ahead && free_slots < kPreparedSlots &&
           free_slots + kSlotsPerSlab <= asked_slots;
  }

  void add_slab(std::uintptr_t base) {
    slabs.emplace(base, kAllFree);
    with_room.insert(base);
    free_slots += kSlotsPerSlab;
  }

  std::uint8_t* take_from(std::uintptr_t base) {
    SlotMask& mask = slabs.at(base);
    const int slot = std::countr_zero(mask);
    mask &= ~(SlotMask{1} << slot);
    if (mask == 0) with_room.erase(base);
    --free_slots;
    return reinterpret_cast<std::uint8_t*>(base + static_cast<std::size_t>(slot) * kStreamBlock);
  }
};

Pool& pool() {
  static Pool* const instance = new Pool();  // never destroyed: blocks may outlive static objects
  return *instance;
}

// Maps and faults in slabs for as long as takers want them, then waits for the next ask; after
// kPreparerLinger without one it ends (a process that streams no more keeps no thread for it).
// The slabs go into the pool only once faulted in, so a taker never waits for them.
void run_preparer(Pool& p) {
  ::pthread_setname_np(::pthread_self(), "zor-slab-prep");
  std::unique_lock lock(p.mutex);
  for (;;) {
    if (!p.prepare.wait_for(lock, kPreparerLinger, [&] { return p.preparing; })) {
      p.preparer_running = false;
      p.prepare.notify_all();
      return;
    }
    while (p.wants_slab()) {
      const bool huge_pages = p.huge_pages;
      const bool map_fails = p.faults.map_fails;
      lock.unlock();
      std::uint8_t* slab = map_fails ? nullptr : map_slab(huge_pages);
      if (slab != nullptr) touch_slab(slab);
      lock.lock();
      // Out of memory for now: takers map their own slabs, and meet the failure there if they do.
      if (slab == nullptr) break;
      p.add_slab(reinterpret_cast<std::uintptr_t>(slab));
    }
    p.preparing = false;
    p.prepare.notify_all();
  }
}

// With the pool's mutex held: starts the preparer; false when the system has no thread for it.
bool start_preparer(Pool& p) {
  if (p.faults.start_fails) return false;
  try {
    // Detached: it uses nothing but the pool, which lives as long as the process.
    std::thread([&p] { run_preparer(p); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// With the pool's mutex held, after a take: asks the preparer for a slab if takers want one.
// Without a preparer takers map their own slabs; a later take asks again.
void maybe_prepare(Pool& p) {
  if (p.preparing || !p.wants_slab()) return;
  if (!p.preparer_running) {
    if (!start_preparer(p)) return;
    p.preparer_running = true;
  }
  p.preparing = true;
  p.prepare.notify_all();
}

}  // namespace

std::uint8_t* take_slot() {
  Pool& p = pool();
  bool huge_pages = false;
  {
    std::lock_guard lock(p.mutex);
    if (!p.with_room.empty()) {
      std::uint8_t* slot = p.take_from(*p.with_room.begin());
      maybe_prepare(p);
      return slot;
    }
    huge_pages = p.huge_pages;
  }
  // Mapped outside the lock: a slot given back meanwhile stays free for the next taker.
  auto* slab = map_slab(huge_pages);
  if (slab == nullptr) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(slab);
  std::lock_guard lock(p.mutex);
  p.add_slab(base);
  std::uint8_t* slot = p.take_from(base);
  maybe_prepare(p);
  return slot;
}

void give_back_slot(std::uint8_t* slot) {
  Pool& p = pool();
  const auto address = reinterpret_cast<std::uintptr_t>(slot);
  const std::uintptr_t base = address & ~(kSlabBytes - 1);
  {
    std::lock_guard lock(p.mutex);
    auto it = p.slabs.find(base);
    const SlotMask bit = SlotMask{1} << ((address - base) / kStreamBlock);
    if (it == p.slabs.end() || (address - base) % kStreamBlock != 0 || (it->second & bit) != 0) {
      foreign_slot();
    }
    it->second |= bit;
    ++p.free_slots;
    p.with_room.insert(base);
    if (it->second != kAllFree) return;
    if (p.free_slots <= p.asked_slots) {
      // Kept for the next stream; beyond the default room the system may take the pages back
      // whenever it needs memory, and until then they are reused without a fault. Under the lock:
      // a taker's bytes written before the advice could be dropped.
      if (p.free_slots > kDefaultKeptSlots) {
        ::madvise(reinterpret_cast<void*>(base), kSlabBytes, MADV_FREE);
      }
      return;
    }
    p.slabs.erase(it);
    p.with_room.erase(base);
    p.free_slots -= kSlotsPerSlab;
  }
  unmap_slab(base);
}

void keep_free_slots(std::size_t slots) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.asked_slots = std::max(p.asked_slots, slots);
}

SlabPoolState slab_pool_state() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return {p.slabs.size(), p.free_slots, p.asked_slots, p.huge_pages};
}

void wait_until_prepared() {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  p.prepare.wait(lock, [&] { return !p.preparing; });
}

void set_slab_pool_for_testing(std::size_t kept_slots, bool huge_pages, bool prepare_ahead) {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  p.prepare.wait(lock, [&] { return !p.preparing; });
  p.asked_slots = kept_slots;
  p.huge_pages = huge_pages;
  p.prepare_ahead = prepare_ahead;
}

void set_preparer_faults_for_testing(PreparerFaults faults) {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  if (faults.start_fails) p.prepare.wait(lock, [&] { return !p.preparer_running; });
  p.faults = faults;
}

}  // namespace zor::quic::detail
