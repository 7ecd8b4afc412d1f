/*
 * Checks how a machine identifier is derived and where its input comes from. The identifier is the
 * SHA-256 of a fixed prefix plus the trimmed value, so the tests can compare against pinned
 * digests. The fixture points the sources at two GUID files and a token file inside a temporary
 * directory. The first usable GUID decides the result; without one, a token is read from its file
 * or created there, and goes through the same hash. One last test looks at the real system paths
 * without reading them.
 */
#include "zor/daemon/machine/machine_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "zor/testkit/temp_dir.h"

namespace zor::daemon {
namespace {

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// printf 'zor-machine-id:abc' | sha256sum
constexpr const char* kIdOfAbc = "3b6859d50749a34441b529a2cb282da07935b393173aeb8ddb192a6d8d22c04f";

// An empty string passes too, so callers check the length of 64 separately.
bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(DeriveMachineIdTest, HashesThePrefixAndTheTrimmedValue) {
  // The bare hash is checked first, so that a failure in the lines below points at the prefix or
  // the trimming.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(derive_machine_id("abc"), kIdOfAbc);
  // The bytes C2 A0 are the UTF-8 form of the no-break space, so trimming has to go by Unicode
  // characters and not by ASCII blanks alone.
  EXPECT_EQ(derive_machine_id(" \tabc\r\n\xC2\xA0"), kIdOfAbc);
  EXPECT_NE(derive_machine_id("abcd"), kIdOfAbc);
}

TEST(MachineGuidValueTest, TrimsAndRefusesBlankOrLongValues) {
  // The longest accepted value. The length is judged before trimming: 126 characters and a line
  // end make 127 and pass, while 127 and a line end make 128 and are refused, although 127 would
  // remain after the trim.
  const std::string s127(127, 'a');
  const struct {
    const char* name;
    std::string raw;
    std::optional<std::string> want;
  } cases[] = {
      {"bare", "4c4c4544", "4c4c4544"},
      {"line end and blanks", "  4c4c4544\t\n", "4c4c4544"},
      {"Unicode white space", std::string("\xE3\x80\x80") + "4c4c4544\xC2\xA0", "4c4c4544"},
      {"inner blank kept", "a b", "a b"},
      {"empty", "", std::nullopt},
      {"blank", " \n\t", std::nullopt},
      {"127 characters", s127, s127},
      {"128 characters", s127 + "a", std::nullopt},
      {"126 characters and a line end", std::string(126, 'a') + "\n", std::string(126, 'a')},
      {"127 characters and a line end", s127 + "\n", std::nullopt},
      {"127 two-byte characters",
       [] {
         std::string text;
         // Two bytes for one character: the text is 254 bytes long but 127 characters, and it is
         // accepted, so the limit counts characters.
         for (int i = 0; i < 127; ++i) text += "\xC3\xA9";
         return text;
       }(),
       [] {
         std::string text;
         for (int i = 0; i < 127; ++i) text += "\xC3\xA9";
         return text;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(machine_guid_value(c.raw), c.want);
  }
}

class MachineIdTest : public ::testing::Test {
 protected:
  // Only paths are set here. No file or folder exists until a test writes it, so each test starts
  // with no identifier source at all.
  MachineIdTest() {
    sources_.guid_files = {dir_ / "etc-machine-id", dir_ / "dbus-machine-id"};
    sources_.token_file = dir_ / "data" / "identity" / "machine-id";
  }

  TempDir dir_;
  MachineIdSources sources_;
};

TEST_F(MachineIdTest, TheFirstUsableGuidWinsAndTheTokenFileIsLeftAlone) {
  const struct {
    const char* name;
    // No value means that the file is absent, which differs from a file that is present but blank.
    std::optional<std::string> first;
    std::optional<std::string> second;
    std::string want_value;
  } cases[] = {
      {"first file, white space around", " 0123abcd \n", "ffff", "0123abcd"},
      {"first missing", std::nullopt, "ffff\n", "ffff"},
      {"first blank", "\n", "ffff\n", "ffff"},
      {"first 128 characters", std::string(128, 'a'), "ffff\n", "ffff"},
      {"first not UTF-8", "\xFF\xFE", "ffff\n", "ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one directory, so both files go first; removing a file that does not exist is
    // no error.
    std::filesystem::remove(sources_.guid_files[0]);
    std::filesystem::remove(sources_.guid_files[1]);
    if (c.first) write_file(sources_.guid_files[0], *c.first);
    if (c.second) write_file(sources_.guid_files[1], *c.second);

    EXPECT_EQ(local_machine_id(sources_), derive_machine_id(c.want_value));
    // A GUID that was found must not cause a token to be created as a side effect.
    EXPECT_FALSE(std::filesystem::exists(sources_.token_file));
  }
}

TEST_F(MachineIdTest, WithoutAGuidTheTokenFileIsCreatedOnce) {
  const struct {
    const char* name;
    std::optional<std::string> guid;
  } cases[] = {
      {"no GUID file", std::nullopt},
      {"blank GUID", " \r\n"},
      {"128-character GUID", std::string(128, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping the whole folder makes each row create its token afresh, parent folders included.
    // The second GUID file is never written in this test.
    std::filesystem::remove_all(dir_ / "data");
    std::filesystem::remove(sources_.guid_files[0]);
    if (c.guid) write_file(sources_.guid_files[0], *c.guid);

    const auto first = local_machine_id(sources_);
    const std::string token = read_file(sources_.token_file);
    ASSERT_EQ(token.size(), 64u);
    EXPECT_TRUE(is_lower_hex(token)) << token;
    ASSERT_TRUE(first.has_value());
    // The token is hashed with the prefix just as a GUID is, so the identifier differs from the
    // file's content.
    EXPECT_EQ(*first, sha256_hex(std::string(kMachineIdPrefix) + token));
    EXPECT_NE(*first, token);

    // A second call must read the stored token back: same identifier, same file content, and no
    // temporary file left beside it.
    EXPECT_EQ(local_machine_id(sources_), first);
    EXPECT_EQ(read_file(sources_.token_file), token);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "identity" / "machine-id.tmp"));
  }
}

TEST_F(MachineIdTest, AnyReadableNonBlankTokenIsUsedUnchanged) {
  std::filesystem::create_directories(sources_.token_file.parent_path());
  // A token need not be 64 hex digits. The line end is trimmed for the hash, but the file keeps
  // it.
  write_file(sources_.token_file, "abc\n");

  EXPECT_EQ(local_machine_id(sources_), kIdOfAbc);
  EXPECT_EQ(read_file(sources_.token_file), "abc\n");
}

TEST_F(MachineIdTest, BlankOrUnreadableTokenIsReplaced) {
  // Blank, empty and invalid UTF-8. Each round overwrites the token that the previous round
  // created.
  for (const std::string old : {" \n\t", "", "\xFF"}) {
    SCOPED_TRACE(old);
    std::filesystem::create_directories(sources_.token_file.parent_path());
    write_file(sources_.token_file, old);

    const auto token = load_or_create_machine_id(sources_.token_file);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->size(), 64u);
    EXPECT_TRUE(is_lower_hex(*token));
    EXPECT_EQ(read_file(sources_.token_file), *token);
  }
}

TEST_F(MachineIdTest, NoIdentifierWhenTheTokenCannotBeWrittenAndTheNextCallTriesAgain) {
  // A regular file in the folder's place makes it impossible to create the identity folder below
  // it.
  write_file(dir_ / "data", "a file where the data folder should be");

  EXPECT_EQ(local_machine_id(sources_), std::nullopt);
  // A token that could not be saved gives no identifier, since it would change with the next call.
  // The failure is not remembered either: once the obstacle is gone, the third call succeeds.
  EXPECT_EQ(local_machine_id(sources_), std::nullopt);

  std::filesystem::remove(dir_ / "data");
  const auto id = local_machine_id(sources_);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, derive_machine_id(read_file(sources_.token_file)));
}

TEST(MachineIdSourcesTest, SystemSourcesAreTheMachineIdFilesAndTheIdentityFolder) {
  const MachineIdSources sources = MachineIdSources::system();
  // The order counts, because the first usable file wins.
  EXPECT_EQ(sources.guid_files,
            (std::vector<std::filesystem::path>{"/etc/machine-id", "/var/lib/dbus/machine-id"}));
  EXPECT_EQ(sources.token_file.filename(), "machine-id");
  EXPECT_EQ(sources.token_file.parent_path().filename(), "identity");
}

}  // namespace
}  // namespace zor::daemon
