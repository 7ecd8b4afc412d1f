#include "zor/store/json_read.h"

#include <algorithm>

namespace zor::store {
namespace {

// Builds a JsonNode tree from the parser's events. The parser itself keeps its own stack, so
// only the depth limit stands between a hostile text and deep recursion in later walks.
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put_scalar({}); }

  bool boolean(bool value) {
    JsonNode node;
    node.kind = JsonNode::Kind::kBool;
    node.boolean = value;
    return put_scalar(std::move(node));
  }

  // The parser reports only negative integers here, and "-0" as 0: that one is the negative
  // zero of the floats, so that "-0" never passes for the unsigned 0.
  bool number_integer(number_integer_t value) {
    JsonNode node;
    if (value == 0) {
      node.kind = JsonNode::Kind::kFloat;
      node.float_value = -0.0;
    } else {
      node.kind = JsonNode::Kind::kSigned;
      node.signed_value = value;
    }
    return put_scalar(std::move(node));
  }

  bool number_unsigned(number_unsigned_t value) {
    JsonNode node;
    node.kind = JsonNode::Kind::kUnsigned;
    node.unsigned_value = value;
    return put_scalar(std::move(node));
  }

  bool number_float(number_float_t value, const string_t& /*text*/) {
    JsonNode node;
    node.kind = JsonNode::Kind::kFloat;
    node.float_value = value;
    return put_scalar(std::move(node));
  }

  bool string(string_t& value) {
    JsonNode node;
    node.kind = JsonNode::Kind::kString;
    node.text = std::move(value);
    return put_scalar(std::move(node));
  }

  // Only binary formats produce these.
  bool binary(binary_t& /*value*/) { return fail(JsonReadError::kSyntax); }

  bool start_object(std::size_t /*size*/) { return open(JsonNode::Kind::kObject); }
  bool start_array(std::size_t /*size*/) { return open(JsonNode::Kind::kArray); }

  bool key(string_t& name) {
    open_.back()->members.emplace_back(std::move(name), JsonNode{});
    return true;
  }

  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return fail(JsonReadError::kSyntax);
  }

  JsonRead<JsonNode> take() && {
    if (error_) return std::unexpected(*error_);
    return std::move(root_);
  }

 private:
  // Where the next value goes: the root, the end of the open array, or the member whose key
  // came last in the open object.
  JsonNode& slot() {
    if (open_.empty()) return root_;
    JsonNode& container = *open_.back();
    if (container.kind == JsonNode::Kind::kArray) return container.elements.emplace_back();
    return container.members.back().second;
  }

  bool put_scalar(JsonNode node) {
    slot() = std::move(node);
    return true;
  }

  // A container is filled in place: the parent's storage does not move while a child is open,
  // since only the innermost open container grows.
  bool open(JsonNode::Kind kind) {
    if (open_.size() >= kMaxJsonDepth) return fail(JsonReadError::kTooDeep);
    JsonNode& node = slot();
    node.kind = kind;
    open_.push_back(&node);
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  bool fail(JsonReadError error) {
    if (!error_) error_ = error;
    return false;
  }

  JsonNode root_;
  std::vector<JsonNode*> open_;
  std::optional<JsonReadError> error_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

JsonNode::~JsonNode() = default;

std::string_view to_string(JsonReadError error) {
  switch (error) {
    case JsonReadError::kSyntax:
      return "invalid json";
    case JsonReadError::kByteOrderMark:
      return "json text starts with a byte-order mark";
    case JsonReadError::kTooDeep:
      return "json nested too deeply";
    case JsonReadError::kDuplicateKey:
      return "json key given twice";
    case JsonReadError::kMissingKey:
      return "json key missing";
    case JsonReadError::kWrongType:
      return "json value of the wrong type";
    case JsonReadError::kWrongLength:
      return "json array of the wrong length";
  }
  return "unknown json read error";
}

JsonRead<JsonNode> read_json_document(std::string_view text) {
  // The parser would skip a byte-order mark silently; the files must not have one.
  if (text.starts_with(kByteOrderMark)) return std::unexpected(JsonReadError::kByteOrderMark);
  // The parser takes a NUL byte for the end of the input and would accept whatever follows it.
  // No JSON text holds one: inside a string it must be escaped.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(JsonReadError::kSyntax);
  TreeBuilder builder;
  try {
    Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(JsonReadError::kSyntax);
  }
  return std::move(builder).take();
}

std::expected<Json, JsonReadError> parse_json_value(std::string_view bytes) {
  auto node = read_json_document(bytes);
  if (!node) return std::unexpected(node.error());
  return to_json(*node);
}

JsonRead<std::string> decode_text(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::kString) return std::unexpected(JsonReadError::kWrongType);
  return node.text;
}

JsonRead<std::uint64_t> decode_u64(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::kUnsigned) return std::unexpected(JsonReadError::kWrongType);
  return node.unsigned_value;
}

JsonRead<bool> decode_bool(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::kBool) return std::unexpected(JsonReadError::kWrongType);
  return node.boolean;
}

Json to_json(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::kNull:
      return nullptr;
    case JsonNode::Kind::kBool:
      return node.boolean;
    case JsonNode::Kind::kUnsigned:
      return node.unsigned_value;
    case JsonNode::Kind::kSigned:
      return node.signed_value;
    case JsonNode::Kind::kFloat:
      return node.float_value;
    case JsonNode::Kind::kString:
      return node.text;
    case JsonNode::Kind::kArray: {
      Json array = Json::array();
      for (const JsonNode& element : node.elements) array.push_back(to_json(element));
      return array;
    }
    case JsonNode::Kind::kObject: {
      Json object = Json::object();
      for (const auto& [key, member] : node.members) object[key] = to_json(member);
      return object;
    }
  }
  return nullptr;
}

JsonRead<void> locate_record_fields(const JsonNode& node, std::span<const RecordField> fields,
                                    std::span<const JsonNode*> found) {
  std::fill(found.begin(), found.end(), nullptr);
  if (node.kind == JsonNode::Kind::kArray) {
    // Every field up to the last one without a default must be given.
    const auto last_required = std::find_if(fields.rbegin(), fields.rend(),
                                            [](const RecordField& f) { return !f.has_default; });
    const std::size_t min_size = static_cast<std::size_t>(fields.rend() - last_required);
    if (node.elements.size() < min_size || node.elements.size() > fields.size()) {
      return std::unexpected(JsonReadError::kWrongLength);
    }
    for (std::size_t i = 0; i < node.elements.size(); ++i) found[i] = &node.elements[i];
    return {};
  }
  if (node.kind != JsonNode::Kind::kObject) return std::unexpected(JsonReadError::kWrongType);
  for (const auto& [key, member] : node.members) {
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&key](const RecordField& f) { return f.key == key; });
    if (field == fields.end()) continue;
    const JsonNode*& slot = found[static_cast<std::size_t>(field - fields.begin())];
    if (slot != nullptr) return std::unexpected(JsonReadError::kDuplicateKey);
    slot = &member;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (found[i] == nullptr && !fields[i].has_default) {
      return std::unexpected(JsonReadError::kMissingKey);
    }
  }
  return {};
}

}  // namespace zor::store
