// The subnets this node belongs to, read from "subnet.json" of the identity folder. Nothing in
// the system writes that file; it is read afresh at every use and never cached.
//
//   const SubnetStore store = SubnetStore::load();
//   if (const SubnetRecord* record = store.find(name)) {
//     if (auto seed = record->seed_bytes()) use(*seed, record->epoch);
//   }
//
// Loads never fail: a missing or damaged file reads as the empty store, and one bad record
// empties the whole store.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zor::store {

using SubnetSeed = std::array<std::uint8_t, 20>;

// 40 characters, two per byte in byte order: two hexadecimal digits of either case, or '+'
// and one digit. Nothing is trimmed.
std::optional<SubnetSeed> parse_seed_hex(std::string_view text);

// Only name, seed_hex and epoch are used; the other fields are read and kept.
struct SubnetRecord {
  std::string name;
  std::string seed_hex;  // the current seed, 40 hexadecimal characters
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;

  std::optional<SubnetSeed> seed_bytes() const { return parse_seed_hex(seed_hex); }
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;  // file order; names need not be unique

  static SubnetStore empty();
  static SubnetStore load();
  static SubnetStore load_from(const std::filesystem::path& path);

  // The first record whose name equals `name` byte for byte; nullptr when none does. Valid
  // while the store is unchanged.
  const SubnetRecord* find(std::string_view name) const;
};

}  // namespace zor::store
