// "roster.json" as the roster loader parses it. A roster that parses is written in the store's
// own layout, read back unchanged, and written again as the same text.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "roster_equal.h"
#include "roster_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zor::store;
  using zor::fuzz::require;

  const auto store = roster_from_json_text(zor::fuzz::as_text({data, size}));
  if (!store) return 0;
  // Every text came out of the JSON parser, which takes UTF-8 only, so writing cannot fail.
  const auto text = roster_to_json_text(*store);
  require(text.has_value());
  const auto again = roster_from_json_text(*text);
  require(again.has_value());
  require(
      zor::fuzz::same_roster(store->members, store->tombstones, again->members, again->tombstones));
  const auto text_again = roster_to_json_text(*again);
  require(text_again.has_value() && *text_again == *text);
  return 0;
}
