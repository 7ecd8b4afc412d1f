// parse_json_value: the address field of roster entries from peers, and the reader behind
// every store. It must agree with nlohmann's own parser except where it is stricter on purpose
// (a byte-order mark, a NUL byte, nesting deeper than kMaxJsonDepth). A value it accepts is
// written in the store layout and in compact form; both read back as the same value, key order
// included, and the written form is stable.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_check.h"
#include "zor/store/json.h"

namespace {

using zor::fuzz::require;
using zor::store::Json;

// Containers count one level each; scalars none.
int depth(const Json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const Json& element : value) deepest = std::max(deepest, depth(element));
    ++deepest;
  }
  return deepest;
}

std::optional<Json> reference_parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zor::store;
  const std::string_view text = zor::fuzz::as_text({data, size});

  const auto value = parse_json_value(text);
  const auto reference = reference_parse(text);
  if (!value) {
    require(!to_string(value.error()).empty());
    if (reference) {
      require(text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos ||
              depth(*reference) > kMaxJsonDepth);
    }
    return 0;
  }
  require(reference.has_value() && *reference == *value);
  require(json_equal(*value, *value));

  const auto pretty = write_json_pretty(*value);
  require(pretty.has_value());
  const auto from_pretty = parse_json_value(*pretty);
  require(from_pretty.has_value() && *from_pretty == *value && json_equal(*from_pretty, *value));
  const auto pretty_again = write_json_pretty(*from_pretty);
  require(pretty_again.has_value() && *pretty_again == *pretty);

  const auto from_compact = parse_json_value(value->dump());
  require(from_compact.has_value() && *from_compact == *value);
  return 0;
}
