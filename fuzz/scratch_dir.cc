/*
 * Keeps a uniquely named folder on disk for the lifetime of a ScratchDir, so that inputs can be
 * loaded by path. A failure to create it or to write a file aborts the process.
 */
#include "scratch_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace zor::fuzz {
namespace {

std::filesystem::path scratch_parent() {
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    return tmpdir;
  }
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return "/tmp";
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz scratch folder: %s\n", what.c_str());
  std::abort();
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string pattern = (scratch_parent() / "zor-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create " + pattern);
  // Copied only now, because mkdtemp replaces the X characters of pattern in place.
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path ScratchDir::write(std::string_view name, Input bytes) const {
  const std::filesystem::path file = path_ / name;
  // Truncation keeps the tail of a longer earlier input out of a reused name.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing first flushes the buffer, so a late write error shows in the check below.
  out.close();
  if (!out) fail("cannot write " + file.string());
  return file;
}

}  // namespace zor::fuzz
