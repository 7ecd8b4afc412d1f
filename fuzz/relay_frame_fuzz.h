// Shared body of the two relay frame fuzz targets (one per sending side): decode frame after
// frame; each decoded frame re-encodes to exactly the bytes it came from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "zor/relay/frame.h"

inline void fuzz_relay_frames(zor::relay::Sender sender, const std::uint8_t* data,
                              std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    auto decoded = zor::relay::decode_frame(sender, rest);
    if (!decoded || !decoded->has_value()) return;
    const auto& [frame, used] = **decoded;
    zor::fuzz::require(used <= rest.size() && used <= zor::relay::kMaxFrame);
    std::vector<std::uint8_t> again;
    zor::relay::append_frame(again, frame.type, frame.key, frame.body);
    zor::fuzz::require(std::equal(again.begin(), again.end(), rest.begin(), rest.begin() + used));
    rest = rest.subspan(used);
  }
}
