// Hex text to bytes for test vectors.
#pragma once

#include <string_view>

#include "zor/proto/crypto.h"

namespace zor::net::testing {

// Two hex digits per byte, either case; anything else is a mistake in the test and aborts.
proto::Bytes hex_bytes(std::string_view hex);

}  // namespace zor::net::testing
