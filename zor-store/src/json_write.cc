/*
 * Turns a Json value into indented text, or an error when a string or object key in it is not
 * UTF-8. The whole tree is checked before dump runs, so a bad text deep inside produces no partial
 * output. The same error can travel as a std::error_code through the category defined here.
 */
#include <algorithm>

#include "zor/store/json.h"
#include "zor/store/text.h"
namespace zor::store {
namespace {

// The serialiser throws on a text that is not UTF-8; checking first keeps exceptions out of
// the save path.
bool texts_are_utf8(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return is_valid_utf8(value.get_ref<const Json::string_t&>());
    case Json::value_t::array:
      return std::all_of(value.begin(), value.end(), texts_are_utf8);
    case Json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        if (!is_valid_utf8(key) || !texts_are_utf8(member)) return false;
      }
      return true;
    default:
      return true;
  }
}

class JsonWriteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "json write"; }
  std::string message(int value) const override {
    return std::string(to_string(static_cast<JsonWriteError>(value)));
  }
};

}  // namespace

std::string_view to_string(JsonWriteError error) {
  switch (error) {
    case JsonWriteError::kInvalidUtf8:
      return "json text is not valid UTF-8";
  }
  // Reached when the number names no enumerator, which can happen because message() casts whatever
  // integer it is given.
  return "unknown json write error";
}

const std::error_category& json_write_category() {
  // Error categories compare by address, so every code must refer to this one object.
  static const JsonWriteCategory category;
  return category;
}

std::error_code make_error_code(JsonWriteError error) {
  return {static_cast<int>(error), json_write_category()};
}

std::expected<std::string, JsonWriteError> write_json_pretty(const Json& value) {
  if (!texts_are_utf8(value)) return std::unexpected(JsonWriteError::kInvalidUtf8);
  return value.dump(2);
}

}  // namespace zor::store
