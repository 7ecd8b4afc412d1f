// What the fuzz targets share: the input seen as bytes or as text, and the check that turns a
// broken property into a crash, so that libFuzzer keeps the input that broke it.
//
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
//     const zor::fuzz::Input input(data, size);
//     auto decoded = decode(input);
//     if (decoded) zor::fuzz::require(encode(*decoded) == ...);
//     return 0;
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zor::fuzz {

using Input = std::span<const std::uint8_t>;

inline std::string_view as_text(Input input) {
  return {reinterpret_cast<const char*>(input.data()), input.size()};
}

// A trap rather than abort(): no handler runs, and the sanitizers report it with its stack.
inline void require(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace zor::fuzz
