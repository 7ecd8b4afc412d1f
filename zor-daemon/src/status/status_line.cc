/*
 * Sends a finished line to standard error, retrying only when a signal interrupts it.
 */
#include "status/status_line.h"

#include <unistd.h>

#include <cerrno>

namespace zor::daemon::internal {

void write_status_line(std::string_view line) {
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace zor::daemon::internal
