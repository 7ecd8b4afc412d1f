// The fatal-error path: for states the program cannot run in, never for bad input.
#pragma once

#include <string_view>

namespace zor::store::internal {

// Writes `message` and a line end to standard error in one write, then aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace zor::store::internal
