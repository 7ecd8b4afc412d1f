// Diagnostic lines on standard error.
#pragma once

#include <string_view>

namespace zor::daemon::internal {

// Writes `line` (which carries its own line end) with one write(2), so that lines of different
// threads never mix; errors are ignored, since a diagnostic must not fail an operation.
void write_status_line(std::string_view line);

}  // namespace zor::daemon::internal
