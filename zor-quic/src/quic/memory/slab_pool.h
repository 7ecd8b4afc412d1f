// The process's block pool: kStreamBlock slots in slabs of kSlabBytes, each slab mapped on
// its own, kSlabBytes-aligned (a slot's slab is its address rounded down) and advised as huge
// pages. Slots go out from the lowest slab with room, so that the slabs at the top drain and can
// be unmapped. Thread-safe; one mutex, taken once per slot.
//
// Fresh memory is slow to fault in on a virtual machine (the hypervisor backs it on first touch),
// and a stream whose history keeps every block needs fresh slabs all along. So while slots are
// being taken and the free ones run low, a thread of the pool's own maps and faults in the next
// slabs ahead of the takers (four slabs, and never beyond the room the pool keeps anyway); a taker
// that still finds no free slot maps a slab itself. That thread ends once takers have left it
// idle for a moment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zor::quic::detail {

inline constexpr std::size_t kSlabBytes = std::size_t{2} << 20;

// A free slot of kStreamBlock bytes. Throws std::bad_alloc when no slab can be mapped.
std::uint8_t* take_slot();
// `slot` came from take_slot and is not used any more.
void give_back_slot(std::uint8_t* slot);
// The free slots the pool keeps mapped at most, beyond those of slabs still in use (whole free
// slabs past the default of 256 lazily freed). Never lowered.
void keep_free_slots(std::size_t slots);

// Returns once the preparing thread is idle (at once if it never ran).
void wait_until_prepared();

struct SlabPoolState {
  std::size_t slabs = 0;       // mapped
  std::size_t free_slots = 0;  // in mapped slabs
  std::size_t kept_slots = 0;  // what keep_free_slots allows
  bool huge_pages = false;     // whether slabs are advised as huge pages
};
SlabPoolState slab_pool_state();

// Tests only: sets the bound on kept free slots outright (keep_free_slots never lowers it),
// whether slabs are advised as huge pages, so that both kinds can be tried on any machine, and
// whether slabs are prepared ahead (off, the slots a test takes are exactly the ones it expects).
// Waits for the preparing thread to be idle first.
void set_slab_pool_for_testing(std::size_t kept_slots, bool huge_pages, bool prepare_ahead);

// Tests only: what the preparing thread meets from now on, as on a system out of memory (its
// mappings fail) or at its thread limit (it cannot be started; a preparer still lingering is
// waited for until it ends, within a fraction of a second).
struct PreparerFaults {
  bool map_fails = false;
  bool start_fails = false;
};
void set_preparer_faults_for_testing(PreparerFaults faults);

}  // namespace zor::quic::detail
