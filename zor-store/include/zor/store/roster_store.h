// The roster: members of this node's subnets and tombstones of revoked members, kept in
// "roster.json" of the identity folder.
//
//   RosterStore roster = RosterStore::load();
//   roster.remove_tombstone(subnet, joiner_hex);
//   roster.merge(std::move(joiner_entry));
//   if (auto saved = roster.save(); !saved) log(to_string(saved.error()));
//
// A store in memory is a plain value with no locks; the file has one writer at a time (the
// pairing responder). Loads never fail: a missing or damaged file reads as the empty store.
// A save never overwrites a damaged file: that file is first moved aside as
// "roster.json.damaged-<unix ms>".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zor/store/json.h"

namespace zor::store {

// Identified by (subnet, pubkey_hex), both compared byte for byte.
struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;       // empty when the member gave none
  std::string machine_id;  // empty when the member gave none
  // The member's address record in its JSON form; objects keep their key order.
  std::optional<Json> address;
  std::string last_seen;  // decimal Unix seconds, as the callers write it
  std::uint64_t lease_epoch = 0;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;  // decimal Unix milliseconds, as the registry host writes it
};

enum class MergeOutcome { Inserted = 0, Updated = 1, Unchanged = 2 };

// Holds the display text of the step of the save that failed.
struct RosterStoreError {
  std::string detail;
};

// "roster store io: " followed by the failed step's text.
std::string to_string(const RosterStoreError& error);

struct RosterStore {
  std::vector<RosterEntry> members;   // file order; new entries are appended
  std::vector<Tombstone> tombstones;  // file order; new tombstones are appended

  static RosterStore empty();
  static RosterStore load();
  static RosterStore load_from(const std::filesystem::path& path);

  std::expected<void, RosterStoreError> save() const;
  // Creates the parent folder, moves a damaged file aside, then replaces the file atomically.
  // On failure the file is as it was.
  std::expected<void, RosterStoreError> save_to(const std::filesystem::path& path) const;

  // Copies of the members and tombstones of one subnet, in their order.
  RosterStore for_subnet(std::string_view subnet) const;

  // Replaces the first member with the pair in place, whatever its lease epoch, or appends.
  void upsert(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
              std::string_view machine_id, std::optional<Json> address, std::string_view last_seen,
              std::uint64_t lease_epoch);

  // Appends an entry whose pair is new; replaces the first member with the pair in place only
  // when its lease epoch is lower than the entry's.
  MergeOutcome merge(RosterEntry entry);

  bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
  // An existing tombstone for the pair keeps its stamp.
  void add_tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp);
  // Removes every tombstone of the pair; says whether there was one.
  bool remove_tombstone(std::string_view subnet, std::string_view pubkey_hex);
};

}  // namespace zor::store
