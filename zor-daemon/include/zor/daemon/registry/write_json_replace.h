// Whole-file replace of the instance registry files and the eviction list. Unlike the stores'
// atomic_write, every rename error is retried, with longer pauses.
//
//   (void)zor::daemon::write_json_replace(registry_dir / "s.json", text);
//
// Synchronous; the pauses block the calling thread (at most 300 ms in all). No locks: one writer
// per target at a time is the caller's business.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "zor/store/fs.h"

namespace zor::daemon {

inline constexpr std::uint32_t kJsonReplaceAttempts = 5;

// Pause after failed attempt n, counted from 0: 20, 40, 80, 160 ms.
std::chrono::milliseconds json_replace_pause(std::uint32_t failed_attempt);

// The target with its extension (the file name after the last dot) replaced by "json.tmp", or
// ".json.tmp" appended when it has none: "s.json" gives "s.json.tmp", "repair-evict.meta" gives
// "repair-evict.json.tmp".
std::filesystem::path json_replace_temp_path(const std::filesystem::path& target);

// Writes the bytes to the temporary file (store::write_temp_synced), then renames it over the
// target, up to kJsonReplaceAttempts times whatever the error. A failed write returns at once
// with no rename; after the last failed rename the temporary file is deleted and that rename's
// error is returned.
store::IoResult write_json_replace(const std::filesystem::path& target, std::string_view bytes,
                                   const store::RenameOps& ops = store::RenameOps::system());

}  // namespace zor::daemon
