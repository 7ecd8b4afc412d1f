/*
 * Tests replacing a JSON file by writing a temporary file and renaming it over the target, with
 * retries when the rename fails. A scripted rename stands in for the system's and records the
 * pauses, so the retry schedule is checked without waiting. The tests that write use real files in
 * a temporary folder of their own and look at what is left there afterwards.
 */
#include "zor/daemon/registry/write_json_replace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "zor/testkit/temp_dir.h"

namespace zor::daemon {
namespace {

using std::chrono::milliseconds;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// A rename that fails its first `failures` calls with `error`, then renames for real; sleeps are
// recorded, never taken.
struct ScriptedRename {
  explicit ScriptedRename(int failures = 0, std::errc error = std::errc::io_error)
      : failures(failures), error(error) {}

  int failures;
  std::errc error;
  int calls = 0;
  std::vector<milliseconds> pauses;

  // The returned functions hold a pointer to this object, so it has to outlive them and stay in
  // place.
  store::RenameOps ops() {
    return store::RenameOps{
        .rename =
            [this](const std::filesystem::path& from, const std::filesystem::path& to) {
              // Compares the count before this call: with failures = 2, calls 0 and 1 fail and the
              // third renames. `calls` also counts the successful one.
              if (calls++ < failures) return std::make_error_code(error);
              std::error_code ec;
              std::filesystem::rename(from, to, ec);
              return ec;
            },
        .sleep = [this](milliseconds pause) { pauses.push_back(pause); },
    };
  }
};

TEST(JsonReplaceTempPathTest, ReplacesTheExtension) {
  // Only the last extension is replaced, by ".json.tmp": "my.net.json" keeps "my.net", and a
  // ".meta" target gets a ".json.tmp" file. A name without an extension has it added.
  const struct {
    const char* target;
    const char* temp;
  } cases[] = {
      {"/r/s.json", "/r/s.json.tmp"},
      {"/r/repair-evict.meta", "/r/repair-evict.json.tmp"},
      {"/r/my.net.json", "/r/my.net.json.tmp"},
      {"/r/plain", "/r/plain.json.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(json_replace_temp_path(c.target), std::filesystem::path(c.temp));
  }
}

TEST(WriteJsonReplaceTest, ReplacesTheTargetThroughItsTemporaryFile) {
  TempDir dir;
  // Both old texts are longer than the new "{}", so a write that did not truncate would leave a
  // tail behind.
  write_file(dir / "s.json", "old contents, longer than the new");
  write_file(dir / "s.json.tmp", "stale temporary file from an earlier failure, long");
  ScriptedRename rename;

  ASSERT_TRUE(write_json_replace(dir / "s.json", "{}", rename.ops()));
  EXPECT_EQ(read_file(dir / "s.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(dir / "s.json.tmp"));
  EXPECT_EQ(rename.calls, 1);
  EXPECT_TRUE(rename.pauses.empty());
}

TEST(WriteJsonReplaceTest, RetriesEveryErrorWithDoublingPauses) {
  const struct {
    const char* name;
    int failures;
    std::errc error;
    // One more than the failures, while there is one pause per failure. Errors that a retry is
    // unlikely to cure, such as is_a_directory, are retried like the others.
    int calls;
    std::vector<milliseconds> pauses;
  } cases[] = {
      {"one failure", 1, std::errc::no_such_file_or_directory, 2, {milliseconds(20)}},
      {"four failures, fifth attempt succeeds",
       4,
       std::errc::is_a_directory,
       5,
       {milliseconds(20), milliseconds(40), milliseconds(80), milliseconds(160)}},
      {"transient error alike",
       2,
       std::errc::permission_denied,
       3,
       {milliseconds(20), milliseconds(40)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptedRename rename(c.failures, c.error);
    ASSERT_TRUE(write_json_replace(dir / "s.json", "new", rename.ops()));
    EXPECT_EQ(rename.calls, c.calls);
    EXPECT_EQ(rename.pauses, c.pauses);
    EXPECT_EQ(read_file(dir / "s.json"), "new");
  }
}

TEST(WriteJsonReplaceTest, GivesUpAfterFiveAttemptsAndDeletesTheTemporaryFile) {
  TempDir dir;
  write_file(dir / "repair-evict.meta", "old");
  // Far more failures than attempts, so no call gets through.
  ScriptedRename rename(100, std::errc::cross_device_link);

  const auto result = write_json_replace(dir / "repair-evict.meta", "new", rename.ops());
  ASSERT_FALSE(result);
  // The caller gets the rename's own error. The target keeps its old contents, and the temporary
  // file is removed under its ".json.tmp" name.
  EXPECT_EQ(result.error(), std::errc::cross_device_link);
  EXPECT_EQ(rename.calls, 5);
  EXPECT_EQ(rename.pauses, (std::vector<milliseconds>{milliseconds(20), milliseconds(40),
                                                      milliseconds(80), milliseconds(160)}));
  EXPECT_EQ(read_file(dir / "repair-evict.meta"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "repair-evict.json.tmp"));
}

TEST(WriteJsonReplaceTest, FailedWriteTriesNoRename) {
  TempDir dir;
  ScriptedRename rename;
  // The folder "missing" is never created, so the temporary file cannot be opened. A rename could
  // report the same error, which is why the count of calls is checked too.
  const auto result = write_json_replace(dir / "missing" / "s.json", "new", rename.ops());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(rename.calls, 0);
}

}  // namespace
}  // namespace zor::daemon
