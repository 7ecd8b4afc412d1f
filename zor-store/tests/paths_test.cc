/*
 * Covers how the store finds its directories and files from environment variables, and how it
 * reads the epoch and the host label. Lookups take a fake environment built from a map; one test
 * uses the real one and is skipped without ZOR_HOME. A variable can be absent, present, or present
 * with bytes that are not Unicode, and the cases trace which rule takes over then. When no rule
 * gives a directory, the finding form returns a message, while the others end the process with it.
 */
#include "zor/store/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "fake_env.h"
#include "zor/store/fs.h"
#include "zor/testkit/temp_dir.h"

namespace zor::store {
namespace {

using testing::fake_env;
using testkit::TempDir;

EnvVar set(std::string text) { return EnvVar::present(std::move(text)); }
EnvVar raw(std::string bytes) { return EnvVar::not_unicode(std::move(bytes)); }

// Escapes the extended-regex operators so that a death test matches the message literally.
std::string literal(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

class DeathTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program afresh for the dying child instead of continuing
  // in a plain fork, which matters once other threads exist. Set here, it is in force before the
  // body of each test on this fixture.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(DataDirTest, FollowsZorHomeThenTheXdgRule) {
  struct Case {
    const char* name;
    std::map<std::string, EnvVar, std::less<>> vars;
    std::string dir;
  };
  // ZOR_HOME is taken verbatim, with its trailing slash, blanks or relative form, whereas
  // XDG_DATA_HOME counts only as an absolute path and gets zor-core appended. An empty or
  // non-UTF-8 ZOR_HOME is passed over like an absent one. HOME comes last and is accepted even
  // when empty, which yields a relative path.
  const Case cases[] = {
      {"ZOR_HOME unchanged", {{"ZOR_HOME", set("/srv/zor/")}, {"HOME", set("/h")}}, "/srv/zor/"},
      {"ZOR_HOME relative with blanks", {{"ZOR_HOME", set(" rel ")}}, " rel "},
      {"ZOR_HOME in Windows form", {{"ZOR_HOME", set("D:\\data1")}}, "D:\\data1"},
      {"ZOR_HOME empty", {{"ZOR_HOME", set("")}, {"HOME", set("/h")}}, "/h/.local/share/zor-core"},
      {"ZOR_HOME not UTF-8",
       {{"ZOR_HOME", raw("/srv/\xFF")}, {"XDG_DATA_HOME", set("/x")}},
       "/x/zor-core"},
      {"XDG_DATA_HOME before HOME",
       {{"XDG_DATA_HOME", set("/data")}, {"HOME", set("/h")}},
       "/data/zor-core"},
      {"XDG_DATA_HOME relative",
       {{"XDG_DATA_HOME", set("data")}, {"HOME", set("/h")}},
       "/h/.local/share/zor-core"},
      {"XDG_DATA_HOME empty",
       {{"XDG_DATA_HOME", set("")}, {"HOME", set("/h")}},
       "/h/.local/share/zor-core"},
      {"XDG_DATA_HOME not UTF-8",
       {{"XDG_DATA_HOME", raw("/\xC0\x80")}, {"HOME", set("/h")}},
       "/h/.local/share/zor-core"},
      {"HOME empty gives a relative path", {{"HOME", set("")}}, ".local/share/zor-core"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data_dir(fake_env(c.vars)).string(), c.dir);
    EXPECT_EQ(find_data_dir(fake_env(c.vars)), std::filesystem::path(c.dir));
  }
}

TEST(DataDirTest, FindingGivesTheMessageInsteadOfStopping) {
  // Both variables are present but unusable, yet the message says NotPresent, because it describes
  // HOME, the last one tried.
  EXPECT_EQ(find_data_dir(fake_env({{"ZOR_HOME", set("")}, {"XDG_DATA_HOME", set("rel")}})),
            std::unexpected(std::string("XDG_DATA_HOME or HOME must be set: NotPresent")));
  EXPECT_EQ(find_data_dir(fake_env({{"HOME", raw("/home/\xFF")}})).error(),
            "XDG_DATA_HOME or HOME must be set: NotUnicode(\"/home/\\xff\")");
}

TEST(DataDirTest, DefaultRuleIgnoresZorHome) {
  const EnvLookup env = fake_env({{"ZOR_HOME", set("/srv/zor")}, {"HOME", set("/h")}});
  EXPECT_EQ(default_data_dir(env).string(), "/h/.local/share/zor-core");
}

TEST(DataDirTest, IdentityFilesLiveUnderTheIdentityFolder) {
  const EnvLookup env = fake_env({{"ZOR_HOME", set("/srv/zor")}});
  EXPECT_EQ(identity_dir(env).string(), "/srv/zor/identity");
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const EnvLookup&)> path_of;
    const char* path;
  };
  const Case cases[] = {
      {"epoch", epoch_path, "/srv/zor/identity/epoch"},
      {"roster", roster_path, "/srv/zor/identity/roster.json"},
      {"subnet", subnet_path, "/srv/zor/identity/subnet.json"},
      {"peer addresses", peer_addrs_path, "/srv/zor/identity/peer-addrs.json"},
      {"attachment", attachment_path, "/srv/zor/identity/attachment.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.path_of(env).string(), c.path);
  }
}

TEST(DataDirTest, ProcessEnvironmentUsesZorHome) {
  const char* home = std::getenv("ZOR_HOME");
  // Without a value, data_dir would fall through to another rule and the comparison would mean
  // nothing. The null check has to come before the dereference.
  if (home == nullptr || *home == '\0') GTEST_SKIP() << "ZOR_HOME is not set for this run";
  EXPECT_EQ(data_dir(), std::filesystem::path(home));
  EXPECT_EQ(roster_path(), std::filesystem::path(home) / "identity" / "roster.json");
}

using DataDirDeathTest = DeathTest;

TEST_F(DataDirDeathTest, StopsWhenNoRuleGivesADirectory) {
  // The caret and the line end pin the start of the error output: the message must come first and
  // be followed by a line break.
  EXPECT_DEATH(data_dir(fake_env({{"ZOR_HOME", set("")}, {"XDG_DATA_HOME", set("rel")}})),
               "^" + literal("XDG_DATA_HOME or HOME must be set: NotPresent") + "\n");
  EXPECT_DEATH(data_dir(fake_env({{"HOME", raw("/home/\xFF")}})),
               literal("XDG_DATA_HOME or HOME must be set: NotUnicode(\"/home/\\xff\")"));
  // Every path operation goes through the data directory.
  EXPECT_DEATH(roster_path(fake_env({})), literal("must be set: NotPresent"));
  // A missing epoch file reads as zero, but a missing data directory must not be softened into
  // that value, so this call stops the process too.
  EXPECT_DEATH(read_epoch(fake_env({})), literal("must be set: NotPresent"));
}

TEST(WindowsDataDirTest, FollowsLocalAppDataThenUserProfile) {
  struct Case {
    const char* name;
    std::map<std::string, EnvVar, std::less<>> vars;
    std::string dir;
  };
  // The expected texts hold backslashes whatever the host, so the function joins with the Windows
  // separator itself. It adds none after a trailing one or after a bare drive: D: becomes
  // D:AppData\Local\zor-core. An empty LOCALAPPDATA is skipped, while an empty USERPROFILE is used
  // as it is.
  const Case cases[] = {
      {"LOCALAPPDATA",
       {{"LOCALAPPDATA", set("C:\\Users\\a\\AppData\\Local")}, {"USERPROFILE", set("C:\\x")}},
       "C:\\Users\\a\\AppData\\Local\\zor-core"},
      {"LOCALAPPDATA with a trailing separator",
       {{"LOCALAPPDATA", set("C:\\Local\\")}},
       "C:\\Local\\zor-core"},
      {"LOCALAPPDATA empty",
       {{"LOCALAPPDATA", set("")}, {"USERPROFILE", set("C:\\Users\\a")}},
       "C:\\Users\\a\\AppData\\Local\\zor-core"},
      {"LOCALAPPDATA not Unicode",
       {{"LOCALAPPDATA", raw("C:\\\xED\xA0\x80")}, {"USERPROFILE", set("C:\\Users\\a")}},
       "C:\\Users\\a\\AppData\\Local\\zor-core"},
      {"USERPROFILE empty gives a relative path",
       {{"USERPROFILE", set("")}},
       "AppData\\Local\\zor-core"},
      {"USERPROFILE a bare drive", {{"USERPROFILE", set("D:")}}, "D:AppData\\Local\\zor-core"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windows_default_data_dir(fake_env(c.vars)).string(), c.dir);
  }
}

using WindowsDataDirDeathTest = DeathTest;

TEST_F(WindowsDataDirDeathTest, NamesWhyUserProfileCouldNotBeUsed) {
  EXPECT_DEATH(
      windows_default_data_dir(fake_env({{"LOCALAPPDATA", set("")}})),
      "^" + literal("LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent") + "\n");
  // An unpaired surrogate, as a Windows lookup hands it over.
  EXPECT_DEATH(
      windows_default_data_dir(fake_env({{"USERPROFILE", raw("C:\\Users\\\xED\xA0\x80")}})),
      literal("LOCALAPPDATA or USERPROFILE must be set on Windows: "
              "NotUnicode(\"C:\\\\Users\\\\\\u{d800}\")"));
}

TEST(DebugQuotedTest, EscapesWhatCannotBeShown) {
  struct Case {
    const char* name;
    std::string raw;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "C:\\Users", "\"C:\\\\Users\""},
      {"quote", "a\"b", "\"a\\\"b\""},
      {"line end, tab, NUL", std::string("\n\t\r\0", 4), "\"\\n\\t\\r\\0\""},
      {"other controls", "\x01\x7F\xC2\x85", "\"\\u{1}\\u{7f}\\u{85}\""},
      {"line separator", "\xE2\x80\xA8", "\"\\u{2028}\""},
      {"printable non-ASCII kept", "caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},
      {"unpaired low surrogate", "\xED\xBF\xBF", "\"\\u{dfff}\""},
      {"bytes that are not UTF-8", "/home/\xFF\xC0\x80", "\"/home/\\xff\\xc0\\x80\""},
      {"truncated sequence", "x\xE2\x82", "\"x\\xe2\\x82\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_quoted(c.raw), c.quoted);
  }
}

TEST(ParseEpochTextTest, AcceptsOnlyOneOptionallySignedDecimal) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // Blanks are stripped at both ends, including U+3000 and U+00A0, but not U+FEFF, which Unicode
  // does not class as white space. The value 18446744073709551616 is 2^64 and gives nothing
  // instead of wrapping to 0, and -0 is refused although zero would fit.
  const Case cases[] = {
      {"blanks and a line end", " 42 \n", 42},
      {"plus sign", "+7", 7},
      {"leading zeros", "007", 7},
      {"zero", "0", 0},
      {"largest", "18446744073709551615", UINT64_MAX},
      {"Unicode white space", "\u30005\u00A0", 5},
      {"one above the largest", "18446744073709551616", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"minus zero", "-0", std::nullopt},
      {"hexadecimal", "0x10", std::nullopt},
      {"fraction", "1.0", std::nullopt},
      {"exponent", "1e2", std::nullopt},
      {"two numbers", "1 2", std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks only", " \n", std::nullopt},
      {"sign only", "+", std::nullopt},
      {"two signs", "++7", std::nullopt},
      {"plus then minus", "+-7", std::nullopt},
      {"blank after the sign", "+ 7", std::nullopt},
      {"byte-order mark", "\uFEFF42", std::nullopt},
      {"full-width digits", "\xEF\xBC\x94\xEF\xBC\x92", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_epoch_text(c.text), c.value);
  }
}

TEST(ReadEpochTest, ReadsTheNumberOrZero) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // nothing: no file
    std::uint64_t value;
  };
  // The value alone does not tell a file holding 0 from a missing or broken one, since these
  // failures are folded into 0.
  const Case cases[] = {
      {"number", "42\n", 42},    {"missing file", std::nullopt, 0},
      {"not UTF-8", "4\xFF", 0}, {"byte-order mark", "\uFEFF42", 0},
      {"garbage", "epoch=3", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file name per case keeps the missing-file row from finding what the row before it
    // wrote.
    const auto path = dir / ("epoch" + std::to_string(n++));
    if (c.contents) {
      ASSERT_TRUE(fs_write(path, *c.contents));
    }
    const EpochFile epoch = read_epoch_from(path);
    EXPECT_EQ(epoch.path, path);
    EXPECT_EQ(epoch.value, c.value);
  }
}

TEST(ReadEpochTest, ReadsTheIdentityFolderOfTheDataDirectory) {
  TempDir dir;
  const EnvLookup env = fake_env({{"ZOR_HOME", set(dir.path().string())}});
  ASSERT_TRUE(ensure_dir(dir / "identity"));
  ASSERT_TRUE(fs_write(dir / "identity" / "epoch", "9"));
  const EpochFile epoch = read_epoch(env);
  EXPECT_EQ(epoch.path, dir / "identity" / "epoch");
  EXPECT_EQ(epoch.value, 9u);
}

TEST(HostLabelTest, TrimsComputerName) {
  struct Case {
    const char* name;
    EnvVar computer_name;
    std::optional<std::string> label;
  };
  // A variable that is present but blank or undecodable gives no label; the system host name is
  // consulted when the variable is absent, as the next test shows.
  const Case cases[] = {
      {"blanks around", set("  HOST-1  "), "HOST-1"},
      {"Unicode white space", set("\xE3\x80\x80h\xC2\xA0"), "h"},
      {"interior blank kept", set(" my host "), "my host"},
      {"blanks only", set("   "), std::nullopt},
      {"empty", set(""), std::nullopt},
      {"not UTF-8", raw("HOST\xFF"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_label(fake_env({{"COMPUTERNAME", c.computer_name}})), c.label);
  }
}

TEST(HostLabelTest, FallsBackToTheSystemHostName) {
  // The array is zeroed and one byte is held back from gethostname, so the text stays terminated
  // even if a long name is cut without a terminator.
  char buffer[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
  const std::string host = buffer;
  // The expected label is trimmed by hand: for " h ", both the first and the last non-blank are at
  // index 1, giving length 1. A name of blanks alone expects no label.
  const std::size_t first = host.find_first_not_of(" \t\n");
  const std::optional<std::string> expected =
      first == std::string::npos
          ? std::nullopt
          : std::optional(host.substr(first, host.find_last_not_of(" \t\n") - first + 1));
  EXPECT_EQ(host_label(fake_env({})), expected);
}

}  // namespace
}  // namespace zor::store
