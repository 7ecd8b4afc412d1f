/*
 * Checks the basic file helpers against a real temporary directory: text written must come back
 * byte for byte, and failures must come back as error codes. Reading demands valid UTF-8 while
 * writing does not, so the tests can use fs_write to prepare bad input for the reader. The rest
 * covers directory creation and the wording of error messages.
 */
#include "zor/store/fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "zor/testkit/temp_dir.h"

namespace zor::store {
namespace {

using testkit::TempDir;

TEST(FsReadWriteTest, RoundTripsAndTruncatesALongerFile) {
  TempDir dir;
  const auto path = dir / "file.txt";
  ASSERT_TRUE(fs_write(path, "a much longer first content\n"));
  ASSERT_TRUE(fs_write(path, "short"));
  EXPECT_EQ(fs_read_to_string(path), "short");
  ASSERT_TRUE(fs_write_synced(path, "synced \xE2\x80\x94 text"));
  EXPECT_EQ(fs_read_to_string(path), "synced \xE2\x80\x94 text");
  // An empty file is a successful read of an empty text, not an error.
  ASSERT_TRUE(fs_write(path, ""));
  EXPECT_EQ(fs_read_to_string(path), "");
}

TEST(FsReadWriteTest, ReadsFilesLargerThanOneBuffer) {
  TempDir dir;
  const auto path = dir / "big.txt";
  std::string text;
  // The two-byte character follows numbers of growing width, so it falls at shifting offsets and a
  // reader that checked its buffers separately could cut one in half.
  for (int i = 0; text.size() < 100'000; ++i) text += std::to_string(i) + "\xC3\xA9\n";
  ASSERT_TRUE(fs_write(path, text));
  EXPECT_EQ(fs_read_to_string(path), text);
}

TEST(FsReadWriteTest, KeepsAByteOrderMark) {
  TempDir dir;
  const auto path = dir / "bom.json";
  ASSERT_TRUE(fs_write(path, "\xEF\xBB\xBF{}"));
  // The mark is passed on unchanged; refusing it is left to the JSON reader.
  EXPECT_EQ(fs_read_to_string(path), "\xEF\xBB\xBF{}");
}

TEST(FsReadWriteTest, RefusesBytesThatAreNotUtf8) {
  TempDir dir;
  const auto path = dir / "latin1.txt";
  // 0xE9 opens a three-byte sequence that never follows, so the bytes are not UTF-8 although the
  // write succeeds.
  ASSERT_TRUE(fs_write(path, "caf\xE9"));
  const auto text = fs_read_to_string(path);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), std::make_error_code(std::errc::illegal_byte_sequence));
}

TEST(FsReadWriteTest, PassesOperatingSystemErrorsUp) {
  TempDir dir;
  const auto missing = fs_read_to_string(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()));

  // Naming a directory is an error of its own, distinct from a missing file.
  const auto is_dir = fs_read_to_string(dir.path());
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error(), std::error_code(EISDIR, std::system_category()));

  const auto no_folder = fs_write(dir / "no-such-folder" / "file", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), std::error_code(ENOENT, std::system_category()));
}

TEST(EnsureDirTest, CreatesParentsAndAcceptsAnExistingDirectory) {
  TempDir dir;
  const auto nested = dir / "a" / "b" / "c";
  ASSERT_TRUE(ensure_dir(nested));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  // A second call on the same path succeeds, so callers need not test for the directory first.
  EXPECT_TRUE(ensure_dir(nested));
}

TEST(EnsureDirTest, FailsWhereAFileStands) {
  TempDir dir;
  ASSERT_TRUE(fs_write(dir / "file", "x"));
  EXPECT_FALSE(ensure_dir(dir / "file"));
  // A file in the middle of the path fails as well as one at its end.
  EXPECT_FALSE(ensure_dir(dir / "file" / "sub"));
}

TEST(IoErrorTextTest, NamesTheOsCodeOnlyWhenThereIsOne) {
  EXPECT_EQ(io_error_text(std::error_code(ENOENT, std::system_category())),
            "No such file or directory (os error 2)");
  // A generic code carries no operating-system number, so the message stands without the suffix.
  const auto generic = std::make_error_code(std::errc::illegal_byte_sequence);
  EXPECT_EQ(io_error_text(generic), generic.message());
}

}  // namespace
}  // namespace zor::store
