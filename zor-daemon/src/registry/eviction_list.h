// The eviction list "repair-evict.meta": every node identifier a registry repair ever evicted,
// once each, in ascending byte order, as a pretty JSON array of texts. It only grows; nothing
// else reads it.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "zor/store/fs.h"

namespace zor::daemon::internal {

// Adds `nodes` to the list at `path` and replaces the file with write_json_replace. A missing
// list starts empty; one that exists but does not read is moved aside first, and stays as it
// is when that move fails. Errors are dropped: the list serves awareness only.
void extend_eviction_list(const std::filesystem::path& path, std::span<const std::string> nodes,
                          const store::RenameOps& ops);

}  // namespace zor::daemon::internal
