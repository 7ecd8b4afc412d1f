// The text of the epoch file. A number read from it reads back the same from its plain decimal
// form, with a '+' before it and with white space around it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "zor/store/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zor::fuzz::require;
  using zor::store::parse_epoch_text;

  const auto epoch = parse_epoch_text(std::string(zor::fuzz::as_text({data, size})));
  if (!epoch) return 0;
  const std::string digits = std::to_string(*epoch);
  require(parse_epoch_text(digits) == epoch);
  require(parse_epoch_text("+" + digits) == epoch);
  require(parse_epoch_text("\u3000 " + digits + "\r\n") == epoch);
  return 0;
}
