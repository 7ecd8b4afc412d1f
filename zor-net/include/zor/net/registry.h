// The instance registry of one subnet: instances listed under identifiers, each naming the node
// that runs it, and a table of node labels. Registry files are made and filled outside this
// system; the registry host reads them, removes the instances of nodes whose machine came back
// under a new key, and writes them back.
//
//   auto registry = zor::net::read_subnet_registry(text);
//   if (!registry) return;  // treated as absent
//   for (const std::string& id : zor::net::registry_ids(*registry)) {
//     for (const zor::net::Instance& instance : zor::net::instances_of(*registry, id)) ...
//   }
//   registry->remove_nodes(old_nodes);
//   auto written = zor::net::write_subnet_registry(*registry);
//
// Plain values and pure functions without locks; any thread may call them. Reading never
// throws on the bytes of a file: every failure is an error value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zor/store/json.h"

namespace zor::net {

// Written as the JSON text of its name, case as spelled here.
enum class Status { Active = 0, Dormant = 1, Suspended = 2, Offline = 3 };

// Only `node`, `node_label` and `machine_id` mean anything to this system; the other fields are
// carried through unchanged.
struct Instance {
  std::string node;  // a node identifier: 64 lowercase hex characters
  Status status = Status::Active;
  std::uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<std::uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;

  friend bool operator==(const Instance&, const Instance&) = default;
};

struct NodeLabel {
  std::string label;
  std::uint64_t epoch = 0;

  friend bool operator==(const NodeLabel&, const NodeLabel&) = default;
};

struct SubnetRegistry {
  // Both maps are kept in ascending order of key bytes, the order in which they are written.
  std::map<std::string, std::vector<Instance>, std::less<>> by_id;
  std::map<std::string, NodeLabel, std::less<>> node_labels;

  // Removes every instance whose node equals (byte for byte) one of `nodes`, keeping the order
  // of the others, and drops every key of `by_id` whose list is then empty, also one that was
  // empty before. `node_labels` is not touched. Returns the number of instances removed.
  std::size_t remove_nodes(std::span<const std::string> nodes);

  friend bool operator==(const SubnetRegistry&, const SubnetRegistry&) = default;
};

// What a failed read expected to find, and why the value found did not do.
struct RegistryReadError {
  enum class Expected {
    kSubnetRegistry,
    kInstance,
    kInstanceElements,  // the array form of an instance
    kNodeLabel,
    kNodeLabelElements,  // the array form of a node label
    kStatus,
  };
  Expected expected = Expected::kSubnetRegistry;
  store::JsonReadError cause = store::JsonReadError::kSyntax;
};

// "instance registry: expected struct Instance: json key missing", and so on.
std::string to_string(const RegistryReadError& error);

// Reads one registry file's text. Keys that are not declared are skipped; a declared key given
// twice, a missing required field, a negative or fractional integer, an unknown status name
// (case matters), a byte-order mark or anything around the value but white space fails the
// whole read. Records may also be given as arrays of their field values in declaration order.
std::expected<SubnetRegistry, RegistryReadError> read_subnet_registry(std::string_view text);

// The pretty form of the store files: keys in declaration order, map keys ascending, optional
// fields left out when none and `shell_adapters` when empty, no line end after the last brace.
// Fails only on a text that is not UTF-8, which a registry read from a file never holds.
std::expected<std::string, store::JsonWriteError> write_subnet_registry(
    const SubnetRegistry& registry);

// The keys of `by_id`, ascending.
std::vector<std::string> registry_ids(const SubnetRegistry& registry);

// The instances under `id`, valid until the registry changes; empty when the key is absent.
std::span<const Instance> instances_of(const SubnetRegistry& registry, std::string_view id);

// The first 8 characters (Unicode scalar values) of `text`, for diagnostic lines; a shorter text
// whole. A byte that does not begin a UTF-8 character counts as one character.
std::string short_id(std::string_view text);

}  // namespace zor::net
