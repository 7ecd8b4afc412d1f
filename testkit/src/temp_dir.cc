/*
 * Gives tests scratch files: a directory that lives as long as its TempDir object, and helpers
 * that write, read and list by path. Trouble in creating or writing becomes a non-fatal gtest
 * failure, so the test runs on. Reading and listing report nothing and return what they got.
 */
#include "zor/testkit/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace zor::testkit {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zor-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so the name is valid only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot write " << path;
    return;
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    ADD_FAILURE() << "short write to " << path;
  }
  std::fclose(f);
}

std::string read_file(const std::filesystem::path& path) {
  std::string bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
    std::fclose(f);
  }
  // A file that cannot be opened reads as empty.
  return bytes;
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zor::testkit
