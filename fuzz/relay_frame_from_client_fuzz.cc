// Frames a relay reads from its clients.
#include "relay_frame_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_relay_frames(zor::relay::Sender::kClient, data, size);
  return 0;
}
