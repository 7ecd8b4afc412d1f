// Strict reading of the JSON store files. A text is first read into a JsonNode tree that keeps
// every object member as written, repeated keys included; small decoders then turn nodes into
// typed values and apply the rules every store shares:
//   - a declared key given twice is an error; keys that are not declared are skipped, and may
//     repeat;
//   - inside a map the last value of a repeated key wins;
//   - unsigned integers are only those written without sign, fraction or exponent, up to 2^64-1;
//   - a record may also be written as an array of its field values in declaration order, in
//     which trailing fields that have a default may be left out.
//
//   constexpr std::array<RecordField, 2> kFields{{{"name"}, {"epoch"}}};
//   auto fields = RecordFields<2>::of(node, kFields);
//   if (!fields) return std::unexpected(fields.error());
//   fields->read(0, record.name, decode_text);
//   fields->read(1, record.epoch, decode_u64);
//   if (auto done = fields->finish(); !done) return std::unexpected(done.error());
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zor/store/json.h"

namespace zor::store {

template <class T>
using JsonRead = std::expected<T, JsonReadError>;

struct JsonNode {
  enum class Kind { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kArray, kObject };

  // The destructor is defined in the source file: defined here, it would need std::pair<...,
  // JsonNode> complete while that pair's own traits still ask about JsonNode, which clang
  // refuses.
  JsonNode() = default;
  JsonNode(const JsonNode&) = default;
  JsonNode(JsonNode&&) = default;
  JsonNode& operator=(const JsonNode&) = default;
  JsonNode& operator=(JsonNode&&) = default;
  ~JsonNode();

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // kUnsigned: written without sign, fraction or exponent
  std::int64_t signed_value = 0;     // kSigned: always negative
  double float_value = 0;            // kFloat
  std::string text;                  // kString
  std::vector<JsonNode> elements;    // kArray
  // kObject: every member in the order written, repeated keys included.
  std::vector<std::pair<std::string, JsonNode>> members;
};

// One JSON value with only space, tab, carriage return and line feed around it. A leading
// byte-order mark, nesting deeper than kMaxJsonDepth and numbers out of range are errors.
JsonRead<JsonNode> read_json_document(std::string_view text);

JsonRead<std::string> decode_text(const JsonNode& node);
JsonRead<std::uint64_t> decode_u64(const JsonNode& node);
JsonRead<bool> decode_bool(const JsonNode& node);

// Any value, as a Json; a repeated key keeps its first position and its last value.
Json to_json(const JsonNode& node);
inline JsonRead<Json> decode_any(const JsonNode& node) { return to_json(node); }

// An array whose every element `decode` accepts.
template <class Decode>
auto decode_array(const JsonNode& node, Decode decode)
    -> JsonRead<std::vector<typename std::invoke_result_t<Decode, const JsonNode&>::value_type>> {
  using T = typename std::invoke_result_t<Decode, const JsonNode&>::value_type;
  if (node.kind != JsonNode::Kind::kArray) return std::unexpected(JsonReadError::kWrongType);
  std::vector<T> out;
  out.reserve(node.elements.size());
  for (const JsonNode& element : node.elements) {
    auto value = decode(element);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

// An object read as a map from its keys; a key given twice keeps its last value.
template <class Decode>
auto decode_map(const JsonNode& node, Decode decode) -> JsonRead<std::map<
    std::string, typename std::invoke_result_t<Decode, const JsonNode&>::value_type, std::less<>>> {
  using T = typename std::invoke_result_t<Decode, const JsonNode&>::value_type;
  if (node.kind != JsonNode::Kind::kObject) return std::unexpected(JsonReadError::kWrongType);
  std::map<std::string, T, std::less<>> out;
  for (const auto& [key, member] : node.members) {
    auto value = decode(member);
    if (!value) return std::unexpected(value.error());
    out.insert_or_assign(key, std::move(*value));
  }
  return out;
}

// One field of a record, in declaration order. A field with a default may be absent from the
// object form and, when no field without a default follows it, from the array form.
struct RecordField {
  std::string_view key;
  bool has_default = false;
};

// Finds the value of each field of a record written as an object or as an array; an absent
// field with a default gives nullptr. Errors: not an object or array, a declared key twice, a
// field without default absent, an array too short or too long.
JsonRead<void> locate_record_fields(const JsonNode& node, std::span<const RecordField> fields,
                                    std::span<const JsonNode*> found);

// The located fields of one record, decoded one by one; the first error is kept and every
// later read is skipped.
template <std::size_t N>
class RecordFields {
 public:
  static JsonRead<RecordFields> of(const JsonNode& node, const std::array<RecordField, N>& fields) {
    RecordFields record;
    if (auto located = locate_record_fields(node, fields, record.found_); !located) {
      return std::unexpected(located.error());
    }
    return record;
  }

  // An absent field leaves `out` as it was: the caller's default.
  template <class T, class Decode>
  void read(std::size_t index, T& out, Decode decode) {
    if (error_ || found_[index] == nullptr) return;
    auto value = decode(*found_[index]);
    if (!value) {
      error_ = value.error();
      return;
    }
    out = std::move(*value);
  }

  // Like read, and a JSON null gives none.
  template <class T, class Decode>
  void read_optional(std::size_t index, std::optional<T>& out, Decode decode) {
    if (found_[index] != nullptr && found_[index]->kind == JsonNode::Kind::kNull) {
      out.reset();
      return;
    }
    read(index, out, decode);
  }

  JsonRead<void> finish() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  RecordFields() = default;

  std::array<const JsonNode*, N> found_{};
  std::optional<JsonReadError> error_;
};

}  // namespace zor::store
