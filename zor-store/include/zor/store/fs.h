// Whole-file operations shared by the stores: read, write, replace atomically.
//
//   if (auto r = zor::store::atomic_write(path, text); !r) report(io_error_text(r.error()));
//
// All functions are synchronous and keep no state; any thread may call them. Errors are the
// operating system's, unchanged (`std::system_category`), or a generic-category code made here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace zor::store {

using IoResult = std::expected<void, std::error_code>;

// The display text of an input-output error, as the stores carry it behind their prefixes.
std::string io_error_text(std::error_code ec);

// Creates the directory and every missing parent; an existing directory is success.
IoResult ensure_dir(const std::filesystem::path& dir);

// Creates or truncates the file and writes all bytes (interrupted and short writes continue).
IoResult fs_write(const std::filesystem::path& path, std::string_view bytes);

// Like fs_write, then fsync before closing, so a rename over the target never exposes an empty
// file after a power loss.
IoResult fs_write_synced(const std::filesystem::path& path, std::string_view bytes);

// Far above any store file a node writes; a larger file is unreadable, like a damaged one.
inline constexpr std::size_t kMaxStoreFileBytes = std::size_t{64} << 20;

// The whole file as text. Bytes that are not UTF-8 give std::errc::illegal_byte_sequence.
// A leading byte-order mark is kept. Never blocks on what stands at the path: anything but a
// regular file (after following symlinks) is refused, a folder with EISDIR, a FIFO, device or
// socket with std::errc::invalid_argument; a file above `max_bytes` gives
// std::errc::file_too_large.
std::expected<std::string, std::error_code> fs_read_to_string(
    const std::filesystem::path& path, std::size_t max_bytes = kMaxStoreFileBytes);

// Writes a temporary file for a replace: first removes whatever stands at `temp` (a file, FIFO,
// symlink or empty folder), then creates it exclusively without following links, writes and
// syncs it. On any failure the temporary file is gone again.
IoResult write_temp_synced(const std::filesystem::path& temp, std::string_view bytes);

// Sharing violations and access denied: the rename errors worth trying again.
bool is_transient_rename_error(std::error_code ec);

// Pause after failed rename attempt n (counted from 1): min(2n, 50) ms.
std::chrono::milliseconds retry_backoff(std::uint32_t attempt);

// The rename and the sleep are injectable so the retry schedule is testable without a file system.
struct RenameOps {
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename;
  std::function<void(std::chrono::milliseconds)> sleep;
  static const RenameOps& system();
};

// Renames `from` over `to`, retrying transient errors up to `attempt_limit` attempts in all.
IoResult rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                           std::uint32_t attempt_limit, const RenameOps& ops = RenameOps::system());

// Makes a rename in the target's folder durable: without it the rename may be lost on a power
// failure even though the file's data reached the disk. Best effort: a failure cannot undo a
// rename that already happened, so it is ignored.
void sync_parent_dir(const std::filesystem::path& target);

inline constexpr std::uint32_t kAtomicWriteAttempts = 10;

// Writes `<name>.tmp` beside the target (write_temp_synced), renames it over the target with
// retries, then syncs the folder (best effort). On a failed write or rename the temporary file
// is removed.
IoResult atomic_write(const std::filesystem::path& target, std::string_view bytes,
                      const RenameOps& ops = RenameOps::system());

// A target that exists but does not load is moved aside as `<name>.damaged-<unix ms>` before a
// save replaces it, so nothing is lost. A missing target is success.
IoResult move_aside_damaged(const std::filesystem::path& target);

}  // namespace zor::store
