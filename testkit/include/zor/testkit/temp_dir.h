// A fresh temporary folder per test, removed with everything in it when the test ends, and
// whole-file helpers for checking what the code under test wrote.
//
//   TempDir dir;
//   write_file(dir / "roster.json", "{}");
//   EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"roster.json"}));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zor::testkit {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` as the whole file; a failure fails the test.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The raw bytes; empty when the file cannot be read.
std::string read_file(const std::filesystem::path& path);

// The names of the entries of `dir`, sorted.
std::vector<std::string> file_names(const std::filesystem::path& dir);

}  // namespace zor::testkit
