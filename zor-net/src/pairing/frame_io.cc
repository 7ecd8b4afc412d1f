/*
 * Checks that a frame length lies between 1 and PAIR_FRAME_MAX, where an empty result means it
 * fits, and words the error for a stream that ended early.
 */
#include "zor/net/pairing/frame_io.h"

#include <string>

namespace zor::net::pairing {

std::optional<PairError> check_frame_length(std::size_t length) {
  if (length == 0 || length > PAIR_FRAME_MAX) {
    return PairError::Protocol{"frame length " + std::to_string(length) + " out of range"};
  }
  return std::nullopt;
}

PairError short_read_error(std::string_view step, std::size_t got, std::size_t wanted) {
  return PairError::Io{std::string(step) + ": stream gave " + std::to_string(got) + " of " +
                       std::to_string(wanted) + " bytes"};
}

}  // namespace zor::net::pairing
