#include "zor/store/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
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

IoResult write_all(const Fd& fd, std::string_view bytes, bool sync) {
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
  return {};
}

IoResult write_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(last_os_error());
  if (auto written = write_all(fd, bytes, sync); !written) return written;
  return fd.close();
}

// Clears the way for a new temporary file: whatever an earlier crash or a stranger left there
// (a file, a FIFO, a symlink, an empty folder) goes. A folder with contents stays, and the
// exclusive create then fails.
void clear_temp_path(const std::filesystem::path& temp) {
  if (::unlink(temp.c_str()) == 0 || errno == ENOENT) return;
  if (errno == EISDIR || errno == EPERM) ::rmdir(temp.c_str());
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

std::expected<std::string, std::error_code> fs_read_to_string(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
  // Non-blocking, so that a FIFO (or a device) standing where a file should be cannot hang the
  // open; the type check below then refuses it before anything is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_os_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) {
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return text;
}

IoResult write_temp_synced(const std::filesystem::path& temp, std::string_view bytes) {
  clear_temp_path(temp);
  // Exclusive and without following a link: a name that reappeared in the meantime makes the
  // save fail instead of redirecting or blocking it.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(last_os_error());
  IoResult result = write_all(fd, bytes, true);
  if (result) result = fd.close();
  if (!result) ::unlink(temp.c_str());
  return result;
}

}  // namespace zor::store
