// JSON values as the stores hold them: strict parsing of one value, the pretty written form of
// the store files, the compact form peers exchange, and the equality that decides whether a
// stored value changed.
//
//   auto value = zor::store::parse_json_value(R"({"id": "ab", "addrs": []})");
//   if (value) {
//     auto text = zor::store::write_json_pretty(*value);
//   }
//
// Pure functions without state; any thread may call them. Bytes from a peer or a file never
// throw here: every failure is an error value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace zor::store {

// Objects keep the key order in which they were read or built.
using Json = nlohmann::ordered_json;

enum class JsonReadError {
  kSyntax = 1,
  kByteOrderMark,
  kTooDeep,
  kDuplicateKey,
  kMissingKey,
  kWrongType,
  kWrongLength,
};

std::string_view to_string(JsonReadError error);

// Objects and arrays may nest 127 deep; one more level is refused.
inline constexpr int kMaxJsonDepth = 127;

// Exactly one JSON value; space, tab, carriage return and line feed may surround it. Refuses a
// byte-order mark, deeper nesting than kMaxJsonDepth and numbers out of range. Inside an object
// a repeated key keeps its first position and its last value. "-0" reads as the float -0.0:
// the only integers are those written without a sign, or negative ones.
std::expected<Json, JsonReadError> parse_json_value(std::string_view bytes);

// The one way the written form can fail: a text (a string or a key) that is not UTF-8.
enum class JsonWriteError { kInvalidUtf8 = 1 };

std::string_view to_string(JsonWriteError error);

// Carries a JsonWriteError where an input-output error is expected (a store's save).
const std::error_category& json_write_category();
std::error_code make_error_code(JsonWriteError error);

// The layout of every store file: two spaces per level, one member or element per line,
// ": " after keys, "[]" and "{}" for empty containers, no line feed after the last bracket.
// Texts are written as UTF-8; '"', '\\', \b, \f, \n, \r, \t escaped, other control characters
// as \u00xx with lowercase digits.
std::expected<std::string, JsonWriteError> write_json_pretty(const Json& value);

// The compact form of a value in a peer's message, byte for byte what Json::dump() writes,
// measured and then appended without building a string, so that an encoder can size its buffer
// first. A text (a string or a key) that is not UTF-8 gives no size; append only a value that
// gave one.
//
//   if (auto size = compact_json_size(address)) { ...; append_compact_json(buffer, address); }
std::optional<std::size_t> compact_json_size(const Json& value);
void append_compact_json(std::vector<std::uint8_t>& out, const Json& value);

// Equality of stored values: objects as maps (key order ignored), arrays element by element,
// integers by value whatever their signedness, and an integer never equal to a number written
// with a fraction or an exponent.
bool json_equal(const Json& a, const Json& b);

}  // namespace zor::store

template <>
struct std::is_error_code_enum<zor::store::JsonWriteError> : std::true_type {};
