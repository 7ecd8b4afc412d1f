/*
 * Checks that a file is replaced by writing a temporary neighbour and renaming it over the target,
 * that transient rename errors are retried with growing pauses, and that a damaged file is moved
 * aside with its bytes intact. ScriptedRename takes the place of the rename and sleep operations,
 * so the retries run without real waiting and their number and timing can be compared exactly. The
 * retry tests use scripted results alone, while the atomic_write and move_aside_damaged tests work
 * in a temporary directory that belongs to the single test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "zor/store/fs.h"
#include "zor/testkit/temp_dir.h"

namespace zor::store {
namespace {

using namespace std::chrono_literals;
using testkit::TempDir;

// Equality of error codes takes in the category as well as the number, so an expected
// operating-system error has to be built in the system category to match.
std::error_code os_error(int code) { return {code, std::system_category()}; }

// Plays back a list of rename results (the last one repeats) and records every call and pause.
// With `pass_through` the successful renames are also done on the real file system.
struct ScriptedRename {
  // With no results given, each scripted rename succeeds.
  explicit ScriptedRename(std::vector<std::error_code> results = {}, bool pass_through = false)
      : results(std::move(results)), pass_through(pass_through) {}

  std::vector<std::error_code> results;
  bool pass_through;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> calls;
  std::vector<std::chrono::milliseconds> pauses;

  // Both lambdas hold a pointer to this object, so it must outlive the returned operations and
  // must not be moved while they are in use.
  RenameOps ops() {
    return RenameOps{
        .rename =
            [this](const std::filesystem::path& from, const std::filesystem::path& to) {
              calls.emplace_back(from, to);
              // The current call is already counted, so the index is the call number less one,
              // held at the last result: with two results the third call gives min(3, 2) - 1 = 1.
              // With no results the subtraction wraps round, and the empty check on the next line
              // keeps that index from being used.
              const std::size_t i = std::min(calls.size(), results.size()) - 1;
              std::error_code ec = results.empty() ? std::error_code() : results[i];
              // A scripted success can still turn into a real failure here, which is what the
              // directory test below relies on.
              if (!ec && pass_through) ec = RenameOps::system().rename(from, to);
              return ec;
            },
        .sleep = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); },
    };
  }
};

// Attempt 24 lies just under the cap, 25 meets it exactly, and 26 would give 52 ms without it.
TEST(RetryBackoffTest, GrowsByTwoMillisecondsAndStopsAtFifty) {
  EXPECT_EQ(retry_backoff(1), 2ms);
  EXPECT_EQ(retry_backoff(9), 18ms);
  EXPECT_EQ(retry_backoff(24), 48ms);
  EXPECT_EQ(retry_backoff(25), 50ms);
  EXPECT_EQ(retry_backoff(26), 50ms);
  // 2 x n would overflow 32 bits here.
  EXPECT_EQ(retry_backoff(std::numeric_limits<std::uint32_t>::max()), 50ms);
}

// The category counts as much as the number: EBUSY from the system is transient, while the generic
// busy code is not. Permission denied is transient in both categories.
TEST(IsTransientRenameErrorTest, RetriesOnlyAccessDeniedAndSharingViolations) {
  struct Case {
    const char* name;
    std::error_code ec;
    bool transient;
  };
  const Case cases[] = {
      {"EACCES", os_error(EACCES), true},
      {"EPERM", os_error(EPERM), true},
      {"EBUSY", os_error(EBUSY), true},
      {"ETXTBSY", os_error(ETXTBSY), true},
      {"ENOENT", os_error(ENOENT), false},
      {"EISDIR", os_error(EISDIR), false},
      {"EXDEV", os_error(EXDEV), false},
      // The Windows numbers of access denied and sharing violation mean EIO and EPIPE here.
      {"5 is EIO", os_error(5), false},
      {"32 is EPIPE", os_error(32), false},
      {"generic permission denied", std::make_error_code(std::errc::permission_denied), true},
      {"generic busy", std::make_error_code(std::errc::device_or_resource_busy), false},
      {"generic not found", std::make_error_code(std::errc::no_such_file_or_directory), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_transient_rename_error(c.ec), c.transient);
  }
}

TEST(RenameWithRetryTest, FollowsTheRetrySchedule) {
  // Ten attempts have nine gaps between them, so a rename that keeps failing waits 90 ms in total
  // and does not pause after the last attempt.
  const std::vector<std::chrono::milliseconds> full = {2ms,  4ms,  6ms,  8ms, 10ms,
                                                       12ms, 14ms, 16ms, 18ms};
  struct Case {
    const char* name;
    std::vector<std::error_code> results;
    std::error_code expected;
    std::size_t attempts;
    std::vector<std::chrono::milliseconds> pauses;
  };
  const std::error_code ok;
  const auto generic_denied = std::make_error_code(std::errc::permission_denied);
  const auto generic_other = std::make_error_code(std::errc::io_error);
  const Case cases[] = {
      {"success at once", {ok}, ok, 1, {}},
      {"persistent EBUSY", {os_error(EBUSY)}, os_error(EBUSY), 10, full},
      {"EACCES once, then success", {os_error(EACCES), ok}, ok, 2, {2ms}},
      {"ENOENT", {os_error(ENOENT)}, os_error(ENOENT), 1, {}},
      {"generic permission denied", {generic_denied}, generic_denied, 10, full},
      {"generic other error", {generic_other}, generic_other, 1, {}},
      {"transient, then fatal",
       {os_error(ETXTBSY), os_error(EPERM), os_error(EXDEV)},
       os_error(EXDEV),
       3,
       {2ms, 4ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRename script(c.results);
    const IoResult result = rename_with_retry("from", "to", kAtomicWriteAttempts, script.ops());
    // Success is folded into an empty error code so that one column of the table can hold both
    // outcomes.
    EXPECT_EQ(result ? std::error_code() : result.error(), c.expected);
    EXPECT_EQ(script.calls.size(), c.attempts);
    EXPECT_EQ(script.pauses, c.pauses);
  }
}

// Three attempts leave two pauses, which shows that the limit counts renames and not retries after
// the first.
TEST(RenameWithRetryTest, HonoursASmallerAttemptLimit) {
  ScriptedRename script({os_error(EBUSY)});
  EXPECT_FALSE(rename_with_retry("from", "to", 3, script.ops()));
  EXPECT_EQ(script.calls.size(), 3u);
  EXPECT_EQ(script.pauses, (std::vector<std::chrono::milliseconds>{2ms, 4ms}));
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  // Must stay the first member: target_ and temp_ are built from it, and members are initialised
  // in declaration order.
  TempDir dir_;
  std::filesystem::path target_ = dir_ / "roster.json";
  // The temporary file lies in the target's own folder, which keeps the rename within one
  // directory.
  std::filesystem::path temp_ = dir_ / "roster.json.tmp";
};

TEST_F(AtomicWriteTest, WritesThroughATemporaryFileBesideTheTarget) {
  // Passing through records the two names and still moves the file, so the contents can be checked
  // afterwards.
  ScriptedRename script({}, /*pass_through=*/true);
  ASSERT_TRUE(atomic_write(target_, "{\n  \"a\": 1\n}", script.ops()));
  ASSERT_EQ(script.calls.size(), 1u);
  EXPECT_EQ(script.calls[0].first, temp_);
  EXPECT_EQ(script.calls[0].second, target_);
  EXPECT_EQ(fs_read_to_string(target_), "{\n  \"a\": 1\n}");
  EXPECT_FALSE(std::filesystem::exists(temp_));
}

TEST_F(AtomicWriteTest, ReplacesAnExistingTargetWithTheSystemRename) {
  // The old text is longer than the new one, so a write in place without truncation would leave a
  // visible tail.
  ASSERT_TRUE(fs_write(target_, "old contents that are longer"));
  ASSERT_TRUE(atomic_write(target_, "new"));
  EXPECT_EQ(fs_read_to_string(target_), "new");
  EXPECT_FALSE(std::filesystem::exists(temp_));
}

TEST_F(AtomicWriteTest, NamesTheTemporaryFileAfterAnyTargetName) {
  // A name without an extension shows that ".tmp" is appended to the full name; replacing an
  // extension would turn roster.json into roster.tmp.
  const auto target = dir_ / "machine-id";
  ScriptedRename script({}, /*pass_through=*/true);
  ASSERT_TRUE(atomic_write(target, "token", script.ops()));
  ASSERT_EQ(script.calls.size(), 1u);
  EXPECT_EQ(script.calls[0].first, dir_ / "machine-id.tmp");
}

TEST_F(AtomicWriteTest, TruncatesAStaleTemporaryFile) {
  ASSERT_TRUE(fs_write(temp_, "stale contents from an earlier failure, longer than the new"));
  ASSERT_TRUE(atomic_write(target_, "fresh"));
  EXPECT_EQ(fs_read_to_string(target_), "fresh");
  EXPECT_FALSE(std::filesystem::exists(temp_));
}

TEST_F(AtomicWriteTest, FailedWriteTriesNoRenameAndLeavesTheTarget) {
  ASSERT_TRUE(fs_write(target_, "kept"));
  // A folder with contents where the temporary file should go makes its creation fail.
  ASSERT_TRUE(ensure_dir(temp_ / "inside"));
  ScriptedRename script;
  const IoResult result = atomic_write(target_, "lost", script.ops());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::error_code(EEXIST, std::system_category()));
  // No recorded call means that the failure came before the rename step, so the target could not
  // have been touched by it.
  EXPECT_TRUE(script.calls.empty());
  EXPECT_EQ(fs_read_to_string(target_), "kept");
}

TEST_F(AtomicWriteTest, MissingFolderIsTheWriteError) {
  ScriptedRename script;
  // atomic_write does not create the parent folder; the error from opening the temporary file
  // comes back as it is.
  const IoResult result = atomic_write(dir_ / "missing" / "roster.json", "x", script.ops());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::error_code(ENOENT, std::system_category()));
  EXPECT_TRUE(script.calls.empty());
}

TEST_F(AtomicWriteTest, PersistentRenameFailureRemovesTheTemporaryFile) {
  ASSERT_TRUE(fs_write(target_, "kept"));
  // The single result repeats, so EBUSY outlasts the full number of attempts and the last error is
  // the one returned.
  ScriptedRename script({os_error(EBUSY)});
  const IoResult result = atomic_write(target_, "lost", script.ops());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), os_error(EBUSY));
  EXPECT_EQ(script.calls.size(), kAtomicWriteAttempts);
  EXPECT_EQ(script.pauses.size(), kAtomicWriteAttempts - 1);
  EXPECT_EQ(fs_read_to_string(target_), "kept");
  EXPECT_FALSE(std::filesystem::exists(temp_));
}

// The scripted success hands over to the real rename, which cannot put a file over a directory.
// That error is not transient, hence one call and no pause, and the temporary file is still
// removed. Only the category of the error is checked, not its number.
TEST_F(AtomicWriteTest, RenameOntoADirectoryFailsOnceOnTheRealFileSystem) {
  ASSERT_TRUE(ensure_dir(target_ / "child"));
  ScriptedRename script({}, /*pass_through=*/true);
  const IoResult result = atomic_write(target_, "x", script.ops());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().category(), std::system_category());
  EXPECT_EQ(script.calls.size(), 1u);
  EXPECT_TRUE(script.pauses.empty());
  EXPECT_TRUE(std::filesystem::is_directory(target_ / "child"));
  EXPECT_FALSE(std::filesystem::exists(temp_));
}

class MoveAsideDamagedTest : public ::testing::Test {
 protected:
  // Wall-clock time in whole milliseconds, the unit in which the stamp in the file name is
  // compared.
  static std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  TempDir dir_;
};

TEST_F(MoveAsideDamagedTest, KeepsTheBytesUnderATimestampedName) {
  const auto target = dir_ / "roster.json";
  ASSERT_TRUE(fs_write(target, "{ not json"));
  // The readings before and after enclose the move. Both bounds are inclusive because the three
  // times can fall within one millisecond.
  const std::int64_t before = unix_ms();
  ASSERT_TRUE(move_aside_damaged(target));
  const std::int64_t after = unix_ms();

  EXPECT_FALSE(std::filesystem::exists(target));
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    entries.push_back(entry.path());
  }
  // A single entry shows that the file was renamed and not copied.
  ASSERT_EQ(entries.size(), 1u);
  const std::string name = entries[0].filename().string();
  const std::string prefix = "roster.json.damaged-";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  const std::string stamp = name.substr(prefix.size());
  ASSERT_FALSE(stamp.empty());
  // Checked before the conversion because stoll would accept a leading sign or blanks and would
  // ignore text after the digits.
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  const std::int64_t ms = std::stoll(stamp);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_EQ(fs_read_to_string(entries[0]), "{ not json");
}

TEST_F(MoveAsideDamagedTest, MissingTargetIsSuccess) {
  EXPECT_TRUE(move_aside_damaged(dir_ / "roster.json"));
  // Nothing to move must not leave a new file behind either.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(MoveAsideDamagedTest, FailedMoveIsReportedAndLeavesTheFile) {
  // Long enough that the added suffix exceeds the file-name limit.
  const auto target = dir_ / std::string(250, 'r');
  // The name itself fits the usual limit of 255 bytes, but ".damaged-" adds 9 and a millisecond
  // stamp of today's size 13, which makes 272.
  ASSERT_TRUE(fs_write(target, "damaged"));
  const IoResult result = move_aside_damaged(target);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::error_code(ENAMETOOLONG, std::system_category()));
  EXPECT_EQ(fs_read_to_string(target), "damaged");
}

}  // namespace
}  // namespace zor::store
