// One pairing frame payload, as the ceremony's peer sends it. The decoder ignores bytes after
// the last field. Where the library has an encoder for the kind (what the accepting side
// sends), the decoded message survives being written and read again; the fixed-size kinds are
// written back as exactly the bytes they were read from.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "pair_message_equal.h"
#include "zor/net/pairing/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zor::net::pairing;
  using zor::fuzz::require;
  const zor::fuzz::Input input(data, size);

  const auto message = decode_pair_message(input);
  if (!message) {
    require(message.error().kind() == PairError::Kind::Protocol);
    require(!message.error().to_string().empty());
    return 0;
  }
  require(!pair_kind_name(*message).empty());
  const auto payload = zor::fuzz::reencode(*message);
  if (!payload) return 0;
  const auto again = decode_pair_message(*payload);
  require(again.has_value() && zor::fuzz::same_message(*again, *message));
  const PairMessage::Kind kind = message->kind();
  if (kind == PairMessage::Kind::Abort || kind == PairMessage::Kind::Announce ||
      kind == PairMessage::Kind::Spake2) {
    require(payload->size() <= input.size() &&
            std::equal(payload->begin(), payload->end(), input.begin()));
  }
  return 0;
}
