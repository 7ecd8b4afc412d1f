// The last known address record of each peer node, keyed by node identifier, kept in
// "peer-addrs.json" of the identity folder (the callers pass peer_addrs_path()).
//
//   if (auto recorded = PeerAddrStore::record(peer_addrs_path(), joiner_hex, address); !recorded)
//     log(io_error_text(recorded.error()));
//
// Loaded afresh for every use, never cached. Loads never fail: a missing or damaged file reads
// as the empty store. A save never overwrites a damaged file: that file is first moved aside
// as "peer-addrs.json.damaged-<unix ms>".
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "zor/store/fs.h"
#include "zor/store/json.h"

namespace zor::store {

struct PeerAddrStore {
  // Ascending by key bytes; values keep the key order of their objects.
  std::map<std::string, Json, std::less<>> addrs;

  static PeerAddrStore empty();
  static PeerAddrStore load_from(const std::filesystem::path& path);

  // Stores the value unless the key holds an equal one (json_equal); says whether the store
  // changed.
  bool set(std::string_view key, Json value);

  // Creates the parent folder, moves a damaged file aside, then replaces the file atomically.
  // A value that cannot be written gives a JsonWriteError code.
  IoResult save_to(const std::filesystem::path& path) const;

  // Load, set, and save only when the store changed: an equal value leaves the file untouched.
  static IoResult record(const std::filesystem::path& path, std::string_view key, Json value);
};

}  // namespace zor::store
