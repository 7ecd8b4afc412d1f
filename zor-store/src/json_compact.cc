#include <charconv>
#include <cstdint>

#include "zor/store/json.h"
#include "zor/store/text.h"

namespace zor::store {
namespace {

// Both passes walk the value the same way, one counting and one writing, so that the length
// given first is the length of what is written.
struct CountingSink {
  std::size_t size = 0;
  void put(char) { ++size; }
  void put(std::string_view text) { size += text.size(); }
};

struct AppendingSink {
  std::vector<std::uint8_t>& out;
  void put(char c) { out.push_back(static_cast<std::uint8_t>(c)); }
  void put(std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
};

// Escapes as the library's serialiser does without ensure_ascii: the short forms it has, other
// control characters as \u00xx with lowercase digits, every other byte as it is.
template <class Sink>
void put_text(Sink& sink, std::string_view text) {
  sink.put('"');
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    sink.put(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (byte) {
      case '"':
        sink.put("\\\"");
        break;
      case '\\':
        sink.put("\\\\");
        break;
      case '\b':
        sink.put("\\b");
        break;
      case '\f':
        sink.put("\\f");
        break;
      case '\n':
        sink.put("\\n");
        break;
      case '\r':
        sink.put("\\r");
        break;
      case '\t':
        sink.put("\\t");
        break;
      default: {
        constexpr char kDigits[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kDigits[byte >> 4], kDigits[byte & 0xf]};
        sink.put(std::string_view(escaped, sizeof escaped));
      }
    }
  }
  sink.put(text.substr(plain_from));
  sink.put('"');
}

template <class Sink, class Integer>
void put_integer(Sink& sink, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  sink.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// False when a text in the value is not UTF-8; the sink then holds part of the value.
template <class Sink>
bool put_value(Sink& sink, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      sink.put("null");
      return true;
    case Json::value_t::boolean:
      sink.put(value.get<bool>() ? "true" : "false");
      return true;
    case Json::value_t::number_unsigned:
      put_integer(sink, value.get<Json::number_unsigned_t>());
      return true;
    case Json::value_t::number_integer:
      put_integer(sink, value.get<Json::number_integer_t>());
      return true;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const Json::string_t&>();
      if (!is_valid_utf8(text)) return false;
      put_text(sink, text);
      return true;
    }
    case Json::value_t::array: {
      sink.put('[');
      bool first = true;
      for (const Json& element : value) {
        if (!first) sink.put(',');
        first = false;
        if (!put_value(sink, element)) return false;
      }
      sink.put(']');
      return true;
    }
    case Json::value_t::object: {
      sink.put('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) sink.put(',');
        first = false;
        if (!is_valid_utf8(key)) return false;
        put_text(sink, key);
        sink.put(':');
        if (!put_value(sink, member)) return false;
      }
      sink.put('}');
      return true;
    }
    default:
      // Floats (the shortest form that reads back), binary values and the discarded value:
      // rare in an address, and their written forms are the library's own.
      sink.put(value.dump());
      return true;
  }
}

}  // namespace

std::optional<std::size_t> compact_json_size(const Json& value) {
  CountingSink counter;
  if (!put_value(counter, value)) return std::nullopt;
  return counter.size;
}

void append_compact_json(std::vector<std::uint8_t>& out, const Json& value) {
  AppendingSink appender{out};
  put_value(appender, value);
}

}  // namespace zor::store
