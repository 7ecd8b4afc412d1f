/*
 * Replaces a file so that a reader of the target finds the old contents or the new, not a mix: the
 * bytes go to a sibling "<name>.tmp", are synced, and are renamed over the target, whose folder is
 * then synced. Renames that fail for a passing reason are tried again after growing pauses,
 * through a RenameOps that lets a caller supply its own rename and sleep. Moving a damaged target
 * aside uses one plain rename with no retries.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "zor/store/fs.h"

namespace zor::store {
namespace {

std::error_code system_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace

// Syncing the file does not make its new name durable; that needs a sync of the folder. Best
// effort: a failure is not reported, because the rename has already happened.
void sync_parent_dir(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  // A bare file name such as "a.json" has an empty parent and lives in the working directory.
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool is_transient_rename_error(std::error_code ec) {
  if (ec.category() == std::system_category()) {
    // Linux's forms of access denied (EACCES, EPERM) and of a sharing violation (EBUSY,
    // ETXTBSY): the conditions another process may clear within milliseconds.
    switch (ec.value()) {
      case EACCES:
      case EPERM:
      case EBUSY:
      case ETXTBSY:
        return true;
      default:
        return false;
    }
  }
  return ec == std::errc::permission_denied;
}

// `attempt` is the number of failures so far: 1 gives 2 ms, 2 gives 4 ms, 25 and above give 50 ms.
// Doubling in 64 bits keeps a large count from wrapping.
std::chrono::milliseconds retry_backoff(std::uint32_t attempt) {
  const std::uint64_t doubled = std::uint64_t{2} * attempt;
  return std::chrono::milliseconds(std::min<std::uint64_t>(doubled, 50));
}

const RenameOps& RenameOps::system() {
  static const RenameOps ops{
      .rename = system_rename,
      .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
  return ops;
}

IoResult rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                           std::uint32_t attempt_limit, const RenameOps& ops) {
  std::uint32_t attempts = 0;
  for (;;) {
    const std::error_code ec = ops.rename(from, to);
    if (!ec) return {};
    ++attempts;
    // The limit counts tries, not retries: a limit of 3 allows three renames with pauses of 2 and
    // 4 ms between them, and 0 still tries once.
    if (attempts >= attempt_limit || !is_transient_rename_error(ec)) return std::unexpected(ec);
    ops.sleep(retry_backoff(attempts));
  }
}

IoResult atomic_write(const std::filesystem::path& target, std::string_view bytes,
                      const RenameOps& ops) {
  if (!target.has_filename()) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::filesystem::path temp = target;
  temp.replace_filename(target.filename().native() + ".tmp");
  // Synced before the rename: otherwise a power loss can leave the target renamed but empty.
  if (auto written = write_temp_synced(temp, bytes); !written) return written;
  if (auto renamed = rename_with_retry(temp, target, kAtomicWriteAttempts, ops); !renamed) {
    ::unlink(temp.c_str());
    return renamed;
  }
  sync_parent_dir(target);
  return {};
}

IoResult move_aside_damaged(const std::filesystem::path& target) {
  if (!target.has_filename()) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  std::filesystem::path aside = target;
  aside.replace_filename(target.filename().native() + ".damaged-" + std::to_string(unix_ms));
  const std::error_code ec = system_rename(target, aside);
  // A target that has vanished since the caller looked leaves nothing to preserve, so it counts as
  // success.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return {};
}

}  // namespace zor::store
