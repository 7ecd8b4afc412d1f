// Repair of a subnet's instance registry when a machine comes back under a new node key: the
// registry's instances that name the joiner's machine (same label and machine identifier) under
// another node are removed, each such old node is tombstoned in the roster, reported with one
// "MACHINE_REKEYED" line on standard error, and added to the eviction list "repair-evict.meta"
// beside the registry files.
//
//   auto rekeyed = zor::daemon::repair_rekeyed_machine(roster, subnet, joiner_hex, intro,
//                                                      zor::store::identity_dir() / "registry");
//   // roster now holds the tombstones; saving it is the caller's business
//
// Synchronous; runs inside the pairing responder's task, one repair at a time per node (the
// files have one writer). The roster belongs to the caller for the duration of the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zor/net/pairing/wire.h"
#include "zor/net/registry.h"
#include "zor/store/fs.h"
#include "zor/store/roster_store.h"

namespace zor::daemon {

// One evicted node.
struct RekeyedMachine {
  std::string label;       // as the joiner presented it
  std::string machine_id;  // as the joiner presented it
  std::string old_node;
  std::string new_node;

  friend bool operator==(const RekeyedMachine&, const RekeyedMachine&) = default;
};

// The clock and the file renames of a repair; tests replace them.
struct RepairHooks {
  std::function<std::uint64_t()> now_ms;
  store::RenameOps rename_ops;

  // unix_now_ms and the system's rename and sleep.
  static RepairHooks system();
};

// Finds the old nodes of the joiner's machine, tombstones them in `roster` (subnet, stamp in
// Unix milliseconds), prints one line for each, removes their instances from the registry file
// and adds them to the eviction list. Returns them in eviction order.
//
// Nothing happens (empty result, no line, no file written) when the subnet name is not one
// plain file-name component, when the registry file is missing or does not read as a registry,
// or when no old node is found. A failed write of the registry or the eviction list is dropped;
// the lines and tombstones stand. An eviction list that exists but does not read is moved
// aside as "repair-evict.meta.damaged-<unix ms>" before it is replaced; if that move fails, the
// list is left as it is.
std::vector<RekeyedMachine> repair_rekeyed_machine(
    store::RosterStore& roster, std::string_view subnet, std::string_view new_node,
    const net::pairing::JoinerIntro& intro, const std::filesystem::path& registry_dir,
    const RepairHooks& hooks = RepairHooks::system());

// Nodes other than `new_node` having an instance whose node_label and machine_id are present and
// equal (byte for byte) to the intro's; each once, in order of first appearance with keys
// ascending and instances in list order.
std::vector<std::string> find_rekeyed_nodes(const net::SubnetRegistry& registry,
                                            const net::pairing::JoinerIntro& intro,
                                            std::string_view new_node);

// Not empty, not "." or "..", and without '/', '\' or NUL: a name that cannot reach outside the
// registry folder as "<name>.json".
bool is_plain_file_name(std::string_view name);

// registry_dir / "<subnet>.json".
std::filesystem::path registry_file_path(const std::filesystem::path& registry_dir,
                                         std::string_view subnet);

// registry_dir / "repair-evict.meta".
std::filesystem::path repair_meta_path(const std::filesystem::path& registry_dir);

// The wall clock (not the ceremony clock) in whole milliseconds since 1970; 0 before 1970.
std::uint64_t unix_now_ms();
std::uint64_t unix_ms(std::chrono::system_clock::time_point when);

}  // namespace zor::daemon
