#include "zor/daemon/registry/write_json_replace.h"

#include <unistd.h>

namespace zor::daemon {

std::chrono::milliseconds json_replace_pause(std::uint32_t failed_attempt) {
  return std::chrono::milliseconds(20) * (std::int64_t{1} << failed_attempt);
}

std::filesystem::path json_replace_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("json.tmp");
  return temp;
}

store::IoResult write_json_replace(const std::filesystem::path& target, std::string_view bytes,
                                   const store::RenameOps& ops) {
  const std::filesystem::path temp = json_replace_temp_path(target);
  // Synced before the rename: otherwise a power loss can leave the target renamed but empty.
  if (auto written = store::write_temp_synced(temp, bytes); !written) return written;
  for (std::uint32_t attempt = 0;; ++attempt) {
    const std::error_code ec = ops.rename(temp, target);
    if (!ec) {
      store::sync_parent_dir(target);
      return {};
    }
    if (attempt + 1 == kJsonReplaceAttempts) {
      // Nothing would ever rename it later; a stale copy only costs space.
      ::unlink(temp.c_str());
      return std::unexpected(ec);
    }
    ops.sleep(json_replace_pause(attempt));
  }
}

}  // namespace zor::daemon
