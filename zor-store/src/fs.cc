#include "zor/store/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "zor/store/text.h"

namespace zor::store {
namespace {

std::error_code last_os_error() { return {errno, std::system_category()}; }

// Owns a descriptor so that every early return closes it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failure to close (a delayed write error on some file systems) is seen.
  IoResult close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_os_error());
    return {};
  }

 private:
  int fd_;
};

IoResult write_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(last_os_error());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (sync) {
    while (::fsync(fd.get()) != 0) {
      if (errno != EINTR) return std::unexpected(last_os_error());
    }
  }
  return fd.close();
}

}  // namespace

std::string io_error_text(std::error_code ec) {
  if (ec.category() == std::system_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

IoResult ensure_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

IoResult fs_write(const std::filesystem::path& path, std::string_view bytes) {
  return write_file(path, bytes, false);
}

IoResult fs_write_synced(const std::filesystem::path& path, std::string_view bytes) {
  return write_file(path, bytes, true);
}

std::expected<std::string, std::error_code> fs_read_to_string(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_os_error());
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) {
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return text;
}

}  // namespace zor::store
