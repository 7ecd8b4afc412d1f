// A seed-proof frame payload from a peer. The decoder takes a whole payload or nothing, so what
// it accepts is the one encoding of its message: writing the message again gives the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "zor/net/mesh/seed_proof.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zor::net::mesh;
  using zor::fuzz::require;
  const zor::fuzz::Input input(data, size);

  const auto message = decode_seed_proof_message(input);
  if (!message) return 0;
  if (const auto* proofs = std::get_if<SeedProofMessage::Proofs>(&message->value)) {
    require(proofs->entries.size() <= 2);
  }
  const auto encoded = encode_seed_proof_message(*message);
  require(std::ranges::equal(encoded, input));
  const auto again = decode_seed_proof_message(encoded);
  require(again.has_value() && *again == *message);
  return 0;
}
