#include "fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zor::store::internal {

void fatal(std::string_view message) {
  // One write, so that the line is not interleaved with other threads' output.
  const std::string line = std::string(message) + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace zor::store::internal
