// Frames an endpoint reads from its relays.
#include "relay_frame_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_relay_frames(zor::relay::Sender::kRelay, data, size);
  return 0;
}
