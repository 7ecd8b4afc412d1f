#include "mdns/status_line.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

namespace zor::net::mdns {

namespace {

// Distinct lines are few (a handful per interface and family); past this many, lines are written
// without remembering them rather than letting the set grow.
constexpr std::size_t kRemembered = 256;

}  // namespace

void mdns_status_line(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 3);
  line.append(tag).append(": ").append(text).push_back('\n');
  {
    static std::mutex mutex;
    static std::set<std::string> written;
    std::lock_guard lock(mutex);
    if (written.contains(line)) return;
    if (written.size() < kRemembered) written.insert(line);
  }
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace zor::net::mdns
