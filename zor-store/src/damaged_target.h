// Keeps a store file that does not load from being lost to the next save.
//
// Loads are lenient: a damaged file reads as the empty store, and the next save would replace
// it with whatever the caller added to that empty store. Before such a save, the damaged file
// is moved aside ("<name>.damaged-<unix ms>" in the same folder) so its contents survive.
#pragma once

#include <filesystem>
#include <string_view>

#include "zor/store/fs.h"

namespace zor::store {

// `loads` says whether a text decodes as the store. A target that is missing or loads is left
// alone; one that cannot be read (other than not existing) or does not decode is moved aside.
// Fails only when that move fails.
IoResult set_aside_if_damaged(const std::filesystem::path& target,
                              bool (*loads)(std::string_view text));

}  // namespace zor::store
