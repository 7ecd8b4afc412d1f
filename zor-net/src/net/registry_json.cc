/*
 * Reads a subnet registry from JSON text and writes one back. Reading parses the text into nodes,
 * locates the two top-level maps, and decodes each entry through the record decoders; the first
 * failure ends the read and travels up unchanged, naming the record that was expected. Writing
 * builds the same shape from the structs and leaves out optional fields that are unset. The field
 * tables and status names tie the two directions together, so a change to one side needs the
 * matching change on the other.
 */
#include <array>
#include <utility>

#include "zor/net/registry.h"
#include "zor/store/json_read.h"

namespace zor::net {
namespace {

using store::JsonNode;
using store::JsonRead;
using store::JsonReadError;
using store::RecordField;
using store::RecordFields;
using Expected = RegistryReadError::Expected;

template <class T>
using RegistryRead = std::expected<T, RegistryReadError>;

// A field's position is the index used by the reads in decode_instance, so reordering or inserting
// here means renumbering there. The flag marks fields that may be missing. The count also appears
// in RecordFields<9> and in the error text "with 9 elements".
constexpr std::array<RecordField, 9> kInstanceFields{{
    {"node"},
    {"status"},
    {"epoch"},
    {"resources", true},
    {"last_active_ms", true},
    {"shell_adapters", true},
    {"node_label", true},
    {"machine_id", true},
    {"endpoint_type", true},
}};

// Neither field has a default, so a label needs both.
constexpr std::array<RecordField, 2> kNodeLabelFields{{{"label"}, {"epoch"}}};

constexpr std::array<RecordField, 2> kRegistryFields{{{"by_id", true}, {"node_labels", true}}};

// The reading half of the mapping; status_name is the writing half, and the spellings must agree
// or a written registry cannot be read back.
constexpr std::array<std::pair<std::string_view, Status>, 4> kStatusNames{{
    {"Active", Status::Active},
    {"Dormant", Status::Dormant},
    {"Suspended", Status::Suspended},
    {"Offline", Status::Offline},
}};

std::string_view status_name(Status status) {
  switch (status) {
    case Status::Active:
      return "Active";
    case Status::Dormant:
      return "Dormant";
    case Status::Suspended:
      return "Suspended";
    case Status::Offline:
      return "Offline";
  }
  return "Active";
}

// The match is exact and case-sensitive: "active" is refused as a wrong type.
JsonRead<Status> status_named(std::string_view name) {
  for (const auto& [text, status] : kStatusNames) {
    if (text == name) return status;
  }
  return std::unexpected(JsonReadError::kWrongType);
}

// The name as a text, or an object whose only member is the name with a null value.
JsonRead<Status> decode_status(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::kString) return status_named(node.text);
  // Accepts {"Active": null} and refuses {"Active": 1}. The size test has to come before front(),
  // which is undefined on an empty list.
  if (node.kind == JsonNode::Kind::kObject && node.members.size() == 1 &&
      node.members.front().second.kind == JsonNode::Kind::kNull) {
    return status_named(node.members.front().first);
  }
  return std::unexpected(JsonReadError::kWrongType);
}

JsonRead<std::vector<std::string>> decode_texts(const JsonNode& node) {
  return store::decode_array(node, store::decode_text);
}

// A record's own errors name the record; the array form's length errors name its size.
RegistryReadError record_error(JsonReadError cause, Expected record, Expected elements) {
  return {cause == JsonReadError::kWrongLength ? elements : record, cause};
}

// Queues one read per field and learns of a failure from finish(), so the instance must not be
// used before that check.
RegistryRead<Instance> decode_instance(const JsonNode& node) {
  auto fields = RecordFields<9>::of(node, kInstanceFields);
  if (!fields) {
    return std::unexpected(
        record_error(fields.error(), Expected::kInstance, Expected::kInstanceElements));
  }
  Instance instance;
  bool status_failed = false;
  fields->read(0, instance.node, store::decode_text);
  // finish() hands back a cause but not the field it came from. The flag carries that out of the
  // callback, so a bad status is reported as a bad variant identifier and not as a bad instance.
  fields->read(1, instance.status, [&status_failed](const JsonNode& n) {
    auto status = decode_status(n);
    status_failed = !status;
    return status;
  });
  fields->read(2, instance.epoch, store::decode_u64);
  fields->read_optional(3, instance.resources, store::decode_text);
  fields->read_optional(4, instance.last_active_ms, store::decode_u64);
  // Uses the plain read because an empty vector already stands for a missing list; the fields
  // around it are optionals.
  fields->read(5, instance.shell_adapters, decode_texts);
  fields->read_optional(6, instance.node_label, store::decode_text);
  fields->read_optional(7, instance.machine_id, store::decode_text);
  fields->read_optional(8, instance.endpoint_type, store::decode_text);
  if (auto done = fields->finish(); !done) {
    return std::unexpected(
        RegistryReadError{status_failed ? Expected::kStatus : Expected::kInstance, done.error()});
  }
  return instance;
}

RegistryRead<NodeLabel> decode_node_label(const JsonNode& node) {
  auto fields = RecordFields<2>::of(node, kNodeLabelFields);
  if (!fields) {
    return std::unexpected(
        record_error(fields.error(), Expected::kNodeLabel, Expected::kNodeLabelElements));
  }
  NodeLabel label;
  fields->read(0, label.label, store::decode_text);
  fields->read(1, label.epoch, store::decode_u64);
  if (auto done = fields->finish(); !done) {
    return std::unexpected(RegistryReadError{Expected::kNodeLabel, done.error()});
  }
  return label;
}

RegistryReadError registry_error(JsonReadError cause) { return {Expected::kSubnetRegistry, cause}; }

// A value that is not an array is blamed on the registry, while a bad element keeps the error of
// its own instance. One bad element fails the whole list.
RegistryRead<std::vector<Instance>> decode_instance_list(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::kArray) {
    return std::unexpected(registry_error(JsonReadError::kWrongType));
  }
  std::vector<Instance> instances;
  instances.reserve(node.elements.size());
  for (const JsonNode& element : node.elements) {
    auto instance = decode_instance(element);
    if (!instance) return std::unexpected(instance.error());
    instances.push_back(std::move(*instance));
  }
  return instances;
}

// A map's repeated key keeps its last value.
template <class T, class Decode>
RegistryRead<void> decode_map_into(const JsonNode& node, Decode decode,
                                   std::map<std::string, T, std::less<>>& out) {
  if (node.kind != JsonNode::Kind::kObject) {
    return std::unexpected(registry_error(JsonReadError::kWrongType));
  }
  for (const auto& [key, member] : node.members) {
    // Every member is decoded, even one that a later duplicate replaces, so a bad first value
    // fails the read although a good one follows. On failure the map keeps the entries read so
    // far, and the caller discards it.
    auto value = decode(member);
    if (!value) return std::unexpected(value.error());
    out.insert_or_assign(key, std::move(*value));
  }
  return {};
}

RegistryRead<SubnetRegistry> decode_registry(const JsonNode& node) {
  // The registry's own fields both have defaults, so the field reader is used only to locate
  // them; each map is decoded here to keep the inner records' errors.
  std::array<const JsonNode*, 2> found{};
  // Fills one pointer per table entry, in table order, and leaves null where the field is absent.
  if (auto located = store::locate_record_fields(node, kRegistryFields, found); !located) {
    return std::unexpected(registry_error(located.error()));
  }
  SubnetRegistry registry;
  // An absent map is not an error; the registry keeps its empty one, so an object with neither
  // field reads as an empty registry.
  if (found[0] != nullptr) {
    if (auto done = decode_map_into(*found[0], decode_instance_list, registry.by_id); !done) {
      return std::unexpected(done.error());
    }
  }
  if (found[1] != nullptr) {
    if (auto done = decode_map_into(*found[1], decode_node_label, registry.node_labels); !done) {
      return std::unexpected(done.error());
    }
  }
  return registry;
}

// The required fields are written unconditionally, the optional ones when set, so an unset value
// reads back as unset and not as null or an empty text.
store::Json instance_json(const Instance& instance) {
  store::Json out = store::Json::object();
  out["node"] = instance.node;
  out["status"] = status_name(instance.status);
  out["epoch"] = instance.epoch;
  if (instance.resources) out["resources"] = *instance.resources;
  if (instance.last_active_ms) out["last_active_ms"] = *instance.last_active_ms;
  // An empty list is omitted and reads back as empty, so nothing is lost.
  if (!instance.shell_adapters.empty()) out["shell_adapters"] = instance.shell_adapters;
  if (instance.node_label) out["node_label"] = *instance.node_label;
  if (instance.machine_id) out["machine_id"] = *instance.machine_id;
  if (instance.endpoint_type) out["endpoint_type"] = *instance.endpoint_type;
  return out;
}

store::Json node_label_json(const NodeLabel& label) {
  store::Json out = store::Json::object();
  out["label"] = label.label;
  out["epoch"] = label.epoch;
  return out;
}

}  // namespace

// Text that is not valid JSON is reported as a registry error too, with the parser's cause.
std::expected<SubnetRegistry, RegistryReadError> read_subnet_registry(std::string_view text) {
  auto root = store::read_json_document(text);
  if (!root) return std::unexpected(registry_error(root.error()));
  return decode_registry(*root);
}

// Both maps are written even when empty, and an id without instances becomes an empty array, so it
// survives a round trip. Failure can come from the final step, which turns the tree into text.
std::expected<std::string, store::JsonWriteError> write_subnet_registry(
    const SubnetRegistry& registry) {
  store::Json by_id = store::Json::object();
  for (const auto& [id, instances] : registry.by_id) {
    store::Json list = store::Json::array();
    for (const Instance& instance : instances) list.push_back(instance_json(instance));
    by_id[id] = std::move(list);
  }
  store::Json node_labels = store::Json::object();
  for (const auto& [node, label] : registry.node_labels) node_labels[node] = node_label_json(label);
  store::Json root = store::Json::object();
  root["by_id"] = std::move(by_id);
  root["node_labels"] = std::move(node_labels);
  return store::write_json_pretty(root);
}

}  // namespace zor::net
