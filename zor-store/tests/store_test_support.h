// Helpers shared by the JSON store tests: whole-file reads and writes, and the files a save
// moved aside.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zor/store/fs.h"

namespace zor::store::testing {

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  ASSERT_TRUE(fs_write(path, bytes)) << path;
}

// The raw bytes, whether UTF-8 or not; empty when the file cannot be read.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}

// Files in `dir` whose names start with `name` + ".damaged-" followed by only digits.
inline std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& dir,
                                                         std::string_view name) {
  const std::string prefix = std::string(name) + ".damaged-";
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with(prefix) || file.size() == prefix.size()) continue;
    if (file.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
    out.push_back(entry.path());
  }
  return out;
}

}  // namespace zor::store::testing
