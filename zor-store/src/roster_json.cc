/*
 * Converts a RosterStore to and from JSON text. Writing builds a Json tree by hand and passes it
 * to write_json_pretty, which can refuse it for a text that is not UTF-8. Reading parses into
 * JsonNode first, then maps each record through a field table and per-field decoders into plain
 * structs. A decoder returns either a complete struct or the error, so no half-filled store
 * reaches the caller.
 */
#include "roster_json.h"

#include <array>

#include "zor/store/json_read.h"

namespace zor::store {
namespace {

// The order matters twice: it is the order of values in the array form, and the indexes in
// decode_member refer to it. Moving or inserting a field means changing both, and it changes how
// existing array-form files are read.
constexpr std::array<RecordField, 7> kMemberFields{{
    {"pubkey_hex"},
    {"subnet"},
    {"label"},
    {"machine_id"},
    {"address", true},  // fields after it have no default: the array form lists it, maybe null
    {"last_seen"},
    {"lease_epoch"},
}};

constexpr std::array<RecordField, 3> kTombstoneFields{{{"pubkey_hex"}, {"subnet"}, {"stamp"}}};

// With both fields optional, "{}" is a valid roster with no members and no tombstones.
constexpr std::array<RecordField, 2> kStoreFields{{{"members", true}, {"tombstones", true}}};

JsonRead<RosterEntry> decode_member(const JsonNode& node) {
  auto fields = RecordFields<7>::of(node, kMemberFields);
  if (!fields) return std::unexpected(fields.error());
  RosterEntry entry;
  fields->read(0, entry.pubkey_hex, decode_text);
  fields->read(1, entry.subnet, decode_text);
  fields->read(2, entry.label, decode_text);
  fields->read(3, entry.machine_id, decode_text);
  // The one field that may be missing or null; any other JSON value is kept as it is, without
  // checking its shape.
  fields->read_optional(4, entry.address, decode_any);
  fields->read(5, entry.last_seen, decode_text);
  // Accepts only a non-negative integer, so -1, 1.0 and "1" are all errors of type.
  fields->read(6, entry.lease_epoch, decode_u64);
  // The results of the reads above are not looked at one by one; this is where a failure in them
  // surfaces, so it must come before entry is returned.
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return entry;
}

JsonRead<Tombstone> decode_tombstone(const JsonNode& node) {
  auto fields = RecordFields<3>::of(node, kTombstoneFields);
  if (!fields) return std::unexpected(fields.error());
  Tombstone tombstone;
  fields->read(0, tombstone.pubkey_hex, decode_text);
  fields->read(1, tombstone.subnet, decode_text);
  fields->read(2, tombstone.stamp, decode_text);
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return tombstone;
}

Json member_json(const RosterEntry& entry) {
  Json out = Json::object();
  out["pubkey_hex"] = entry.pubkey_hex;
  out["subnet"] = entry.subnet;
  out["label"] = entry.label;
  out["machine_id"] = entry.machine_id;
  // Dereferenced only when present, so a member without an address has no such key in the output.
  if (entry.address) out["address"] = *entry.address;
  out["last_seen"] = entry.last_seen;
  out["lease_epoch"] = entry.lease_epoch;
  return out;
}

Json tombstone_json(const Tombstone& tombstone) {
  Json out = Json::object();
  out["pubkey_hex"] = tombstone.pubkey_hex;
  out["subnet"] = tombstone.subnet;
  out["stamp"] = tombstone.stamp;
  return out;
}

}  // namespace

std::expected<std::string, JsonWriteError> roster_to_json_text(const RosterStore& store) {
  Json members = Json::array();
  for (const RosterEntry& entry : store.members) members.push_back(member_json(entry));
  Json tombstones = Json::array();
  for (const Tombstone& tombstone : store.tombstones) {
    tombstones.push_back(tombstone_json(tombstone));
  }
  Json root = Json::object();
  root["members"] = std::move(members);
  root["tombstones"] = std::move(tombstones);
  return write_json_pretty(root);
}

std::expected<RosterStore, JsonReadError> roster_from_json_text(std::string_view text) {
  auto root = read_json_document(text);
  if (!root) return std::unexpected(root.error());
  auto fields = RecordFields<2>::of(*root, kStoreFields);
  if (!fields) return std::unexpected(fields.error());
  RosterStore store;
  // Entries are taken in file order, and pairs of subnet and key that occur twice are not merged
  // here.
  fields->read(0, store.members, [](const JsonNode& n) { return decode_array(n, decode_member); });
  fields->read(1, store.tombstones,
               [](const JsonNode& n) { return decode_array(n, decode_tombstone); });
  if (auto done = fields->finish(); !done) return std::unexpected(done.error());
  return store;
}

}  // namespace zor::store
