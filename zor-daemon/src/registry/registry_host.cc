/*
 * Finds a machine that paired again under a new key and retires its old node identifiers. The
 * registry file is read and searched first, and nothing is changed unless an old node turns up.
 * Then the roster gets its tombstones in memory, the registry file is rewritten without the old
 * nodes, and the eviction list is extended. The caller must save the roster afterwards for the
 * tombstones to last.
 */
#include "zor/daemon/registry/registry_host.h"

#include <algorithm>

#include "registry/eviction_list.h"
#include "status/status_line.h"
#include "zor/daemon/host/escape.h"
#include "zor/daemon/registry/write_json_replace.h"

namespace zor::daemon {
namespace {

// Spelled out as UTF-8 bytes, so the printed line does not depend on the encoding the compiler
// assumes for literals.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kEmDash = "\xE2\x80\x94";    // U+2014

// The subnet name, label and machine identifier came from the joiner and are escaped; the node
// identifiers are hex from the registry file and from the joiner's verified key.
std::string machine_rekeyed_line(std::string_view subnet, const net::pairing::JoinerIntro& intro,
                                 std::string_view old_node, std::string_view new_node) {
  std::string line = "MACHINE_REKEYED:";
  line += escape_for_status_line(subnet);
  line += " machine '";
  line += escape_for_status_line(intro.label);
  line += "' (id ";
  // Shortened before it is escaped: the other way round, the cut could fall inside an escape
  // sequence.
  line += escape_for_status_line(net::short_id(intro.machine_id));
  line += kEllipsis;
  line += "): last seen as ";
  line += net::short_id(old_node);
  line += kEllipsis;
  line += ", now presents ";
  line += net::short_id(new_node);
  line += kEllipsis;
  line += " (roster tombstoned ";
  line += kEmDash;
  line += " awareness only, not a block)\n";
  return line;
}

}  // namespace

RepairHooks RepairHooks::system() {
  return RepairHooks{.now_ms = unix_now_ms, .rename_ops = store::RenameOps::system()};
}

std::vector<RekeyedMachine> repair_rekeyed_machine(store::RosterStore& roster,
                                                   std::string_view subnet,
                                                   std::string_view new_node,
                                                   const net::pairing::JoinerIntro& intro,
                                                   const std::filesystem::path& registry_dir,
                                                   const RepairHooks& hooks) {
  // The name comes from the joiner; as a path it must not reach outside the registry folder.
  if (!is_plain_file_name(subnet)) return {};
  const std::filesystem::path file = registry_file_path(registry_dir, subnet);
  const auto text = store::fs_read_to_string(file);
  // A registry that is missing, unreadable or malformed ends the repair with no tombstone, and the
  // admission carries on without it.
  if (!text) return {};
  auto registry = net::read_subnet_registry(*text);
  if (!registry) return {};
  const std::vector<std::string> old_nodes = find_rekeyed_nodes(*registry, intro, new_node);
  // The usual way out for a joiner whose machine has no older key here: neither file is written.
  if (old_nodes.empty()) return {};

  std::vector<RekeyedMachine> rekeyed;
  rekeyed.reserve(old_nodes.size());
  for (const std::string& old_node : old_nodes) {
    // The stamp is in milliseconds as decimal text, unlike an entry's last_seen, which counts
    // seconds. The clock is read for each node, so stamps within one repair may differ.
    roster.add_tombstone(subnet, old_node, std::to_string(hooks.now_ms()));
    internal::write_status_line(machine_rekeyed_line(subnet, intro, old_node, new_node));
    rekeyed.push_back(RekeyedMachine{.label = intro.label,
                                     .machine_id = intro.machine_id,
                                     .old_node = old_node,
                                     .new_node = std::string(new_node)});
  }

  registry->remove_nodes(old_nodes);
  // Write failures are dropped: the tombstones in the roster already record the eviction.
  if (const auto written = net::write_subnet_registry(*registry)) {
    (void)write_json_replace(file, *written, hooks.rename_ops);
  }
  // Runs even when the registry could not be written, so the list may name a node the registry
  // file still holds.
  internal::extend_eviction_list(repair_meta_path(registry_dir), old_nodes, hooks.rename_ops);
  return rekeyed;
}

// Old nodes come back in the order they are first met, as copies that stay valid when the caller
// removes them from the registry. With new node "c3", instances on "a1", "a1" and "c3" that all
// match the intro give just "a1".
std::vector<std::string> find_rekeyed_nodes(const net::SubnetRegistry& registry,
                                            const net::pairing::JoinerIntro& intro,
                                            std::string_view new_node) {
  std::vector<std::string> nodes;
  for (const std::string& id : net::registry_ids(registry)) {
    for (const net::Instance& instance : net::instances_of(registry, id)) {
      // Label and machine identifier must both match. Leaving out the new node keeps a machine
      // that pairs again under its old key from being evicted.
      const bool same_machine = instance.node != new_node && instance.node_label == intro.label &&
                                instance.machine_id == intro.machine_id;
      // One node can appear in several instances; without this search it would be tombstoned and
      // announced once for each.
      if (same_machine && std::find(nodes.begin(), nodes.end(), instance.node) == nodes.end()) {
        nodes.push_back(instance.node);
      }
    }
  }
  return nodes;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is given because the set ends in a NUL byte, which a view made from the bare
  // literal would leave out.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::filesystem::path registry_file_path(const std::filesystem::path& registry_dir,
                                         std::string_view subnet) {
  // Appended as text, since replace_extension would turn "lab.v2" into "lab.json" and let it share
  // a file with "lab".
  return registry_dir / (std::string(subnet) + ".json");
}

std::filesystem::path repair_meta_path(const std::filesystem::path& registry_dir) {
  return registry_dir / "repair-evict.meta";
}

std::uint64_t unix_now_ms() { return unix_ms(std::chrono::system_clock::now()); }

// A clock set before 1970 gives 0. Cast directly, -1 ms would wrap to the largest 64-bit value and
// look like a time far in the future.
std::uint64_t unix_ms(std::chrono::system_clock::time_point when) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
}

}  // namespace zor::daemon
