// The one clock of the QUIC layer: ngtcp2 timestamps are nanoseconds of steady_clock, and every
// timer converts back from them.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstdint>

namespace zor::quic::detail {

inline ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ts)));
}

inline ngtcp2_duration to_ngtcp2(std::chrono::nanoseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_NANOSECONDS;
}

}  // namespace zor::quic::detail
