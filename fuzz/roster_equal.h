// Field-by-field equality of roster entries and tombstones, which have no operator== of their
// own. Addresses compare as ordered JSON: a round trip must keep their key order too.
#pragma once

#include <algorithm>
#include <vector>

#include "zor/store/roster_store.h"

namespace zor::fuzz {

inline bool same_entry(const store::RosterEntry& a, const store::RosterEntry& b) {
  return a.pubkey_hex == b.pubkey_hex && a.subnet == b.subnet && a.label == b.label &&
         a.machine_id == b.machine_id && a.address == b.address && a.last_seen == b.last_seen &&
         a.lease_epoch == b.lease_epoch;
}

inline bool same_tombstone(const store::Tombstone& a, const store::Tombstone& b) {
  return a.pubkey_hex == b.pubkey_hex && a.subnet == b.subnet && a.stamp == b.stamp;
}

inline bool same_roster(const std::vector<store::RosterEntry>& members_a,
                        const std::vector<store::Tombstone>& tombstones_a,
                        const std::vector<store::RosterEntry>& members_b,
                        const std::vector<store::Tombstone>& tombstones_b) {
  return std::ranges::equal(members_a, members_b, same_entry) &&
         std::ranges::equal(tombstones_a, tombstones_b, same_tombstone);
}

}  // namespace zor::fuzz
