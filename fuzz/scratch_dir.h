// A private folder for the targets that feed their input to a loader through a file.
//
//   static const zor::fuzz::ScratchDir dir;
//   auto store = RosterStore::load_from(dir.write("roster.json", input));
//
// Made under $TMPDIR, else /dev/shm when it exists (the stores sync what they write, which
// costs nothing there), else /tmp; removed with everything in it when the object dies, which
// for a static is at the fuzzer's normal exit. Not thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "fuzz_check.h"

namespace zor::fuzz {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The file `name` in the folder, holding exactly `bytes` afterwards. Aborts when it cannot be
  // written: a target that could not write its input would test nothing.
  std::filesystem::path write(std::string_view name, Input bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace zor::fuzz
