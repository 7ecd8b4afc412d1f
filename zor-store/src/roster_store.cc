/*
 * Holds the roster as two lists, members and tombstones, and loads, changes and saves them. An
 * entry in either list is identified by subnet and public key together, and is found by a linear
 * scan. The lists are independent: adding a member does not look at the tombstones, and adding a
 * tombstone does not remove the member, so callers combine these steps themselves. Changes stay in
 * memory until save or save_to is called.
 */
#include "zor/store/roster_store.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "damaged_target.h"
#include "roster_json.h"
#include "zor/store/fs.h"
#include "zor/store/paths.h"

namespace zor::store {
namespace {

bool same_pair(const RosterEntry& entry, std::string_view subnet, std::string_view pubkey_hex) {
  return entry.subnet == subnet && entry.pubkey_hex == pubkey_hex;
}

bool same_pair(const Tombstone& tombstone, std::string_view subnet, std::string_view pubkey_hex) {
  return tombstone.subnet == subnet && tombstone.pubkey_hex == pubkey_hex;
}

// Gives the first match, or end() when there is none. The iterator is valid only until the vector
// next grows or loses elements.
std::vector<RosterEntry>::iterator find_member(std::vector<RosterEntry>& members,
                                               std::string_view subnet,
                                               std::string_view pubkey_hex) {
  return std::find_if(members.begin(), members.end(), [&](const RosterEntry& entry) {
    return same_pair(entry, subnet, pubkey_hex);
  });
}

// Uses the same decoder as load_from, so a file counts as damaged on save exactly when its text
// would have been read as an empty store.
bool roster_loads(std::string_view text) { return roster_from_json_text(text).has_value(); }

}  // namespace

std::string to_string(const RosterStoreError& error) { return "roster store io: " + error.detail; }

RosterStore RosterStore::empty() { return {}; }

RosterStore RosterStore::load() { return load_from(roster_path()); }

RosterStore RosterStore::load_from(const std::filesystem::path& path) {
  const auto text = fs_read_to_string(path);
  if (!text) return empty();
  auto store = roster_from_json_text(*text);
  // A file that cannot be decoded looks the same to the caller as a missing one. Saving after that
  // writes only what was added since, which is why save_to first deals with a damaged target.
  if (!store) return empty();
  return std::move(*store);
}

std::expected<void, RosterStoreError> RosterStore::save() const { return save_to(roster_path()); }

std::expected<void, RosterStoreError> RosterStore::save_to(
    const std::filesystem::path& path) const {
  // A bare file name has no parent, and then there is no directory to create.
  if (path.has_parent_path()) {
    if (auto made = ensure_dir(path.parent_path()); !made) {
      return std::unexpected(RosterStoreError{io_error_text(made.error())});
    }
  }
  // The text is made before the target is touched, so a roster with invalid UTF-8 fails here and
  // leaves the existing file as it was.
  const auto text = roster_to_json_text(*this);
  if (!text) return std::unexpected(RosterStoreError{std::string(to_string(text.error()))});
  // Has to run before the write, which would otherwise replace the damaged content. If it fails,
  // nothing is written.
  if (auto kept = set_aside_if_damaged(path, roster_loads); !kept) {
    return std::unexpected(RosterStoreError{io_error_text(kept.error())});
  }
  if (auto written = atomic_write(path, *text); !written) {
    return std::unexpected(RosterStoreError{io_error_text(written.error())});
  }
  return {};
}

// Returns copies in their original order. Saving the result over the full roster's file would drop
// the other subnets.
RosterStore RosterStore::for_subnet(std::string_view subnet) const {
  RosterStore out;
  std::copy_if(members.begin(), members.end(), std::back_inserter(out.members),
               [subnet](const RosterEntry& entry) { return entry.subnet == subnet; });
  std::copy_if(tombstones.begin(), tombstones.end(), std::back_inserter(out.tombstones),
               [subnet](const Tombstone& tombstone) { return tombstone.subnet == subnet; });
  return out;
}

void RosterStore::upsert(std::string_view subnet, std::string_view pubkey_hex,
                         std::string_view label, std::string_view machine_id,
                         std::optional<Json> address, std::string_view last_seen,
                         std::uint64_t lease_epoch) {
  RosterEntry entry{
      .pubkey_hex = std::string(pubkey_hex),
      .subnet = std::string(subnet),
      .label = std::string(label),
      .machine_id = std::string(machine_id),
      .address = std::move(address),
      .last_seen = std::string(last_seen),
      .lease_epoch = lease_epoch,
  };
  // Replaces the whole entry whatever its lease_epoch, even with a lower one; merge is the variant
  // that compares epochs.
  const auto found = find_member(members, subnet, pubkey_hex);
  if (found != members.end()) {
    *found = std::move(entry);
  } else {
    members.push_back(std::move(entry));
  }
}

MergeOutcome RosterStore::merge(RosterEntry entry) {
  const auto found = find_member(members, entry.subnet, entry.pubkey_hex);
  if (found == members.end()) {
    members.push_back(std::move(entry));
    return MergeOutcome::Inserted;
  }
  // Strictly greater wins: with 5 held, an incoming 6 replaces the entire entry, while 5 or 4
  // changes nothing, even if the address or last_seen differs. Merging the same entry twice
  // therefore has no further effect.
  if (found->lease_epoch < entry.lease_epoch) {
    *found = std::move(entry);
    return MergeOutcome::Updated;
  }
  return MergeOutcome::Unchanged;
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(), [&](const Tombstone& tombstone) {
    return same_pair(tombstone, subnet, pubkey_hex);
  });
}

void RosterStore::add_tombstone(std::string_view subnet, std::string_view pubkey_hex,
                                std::string_view stamp) {
  // The first stamp is kept; a repeated call with a newer stamp is ignored.
  if (is_tombstoned(subnet, pubkey_hex)) return;
  tombstones.push_back(Tombstone{
      .pubkey_hex = std::string(pubkey_hex),
      .subnet = std::string(subnet),
      .stamp = std::string(stamp),
  });
}

bool RosterStore::remove_tombstone(std::string_view subnet, std::string_view pubkey_hex) {
  // Removes every match, so duplicates loaded from a file go as well, and returns true if at least
  // one was removed.
  return std::erase_if(tombstones, [&](const Tombstone& tombstone) {
           return same_pair(tombstone, subnet, pubkey_hex);
         }) > 0;
}

}  // namespace zor::store
