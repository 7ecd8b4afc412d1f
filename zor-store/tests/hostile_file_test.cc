// What a damaged or hostile data folder may hold in place of a store file or its temporary
// file: nothing there may block a load or a save, redirect a save, or cost unbounded memory.
// Loads give the empty store, saves succeed and keep the odd file aside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "store_test_support.h"
#include "zor/store/attachment_store.h"
#include "zor/store/fs.h"
#include "zor/store/json.h"
#include "zor/store/json_read.h"
#include "zor/store/peer_addr_store.h"
#include "zor/store/roster_store.h"
#include "zor/store/subnet_store.h"
#include "zor/testkit/temp_dir.h"

namespace zor::store {
namespace {

using testing::damaged_copies;
using testing::read_bytes;
using testkit::TempDir;

namespace fs = std::filesystem;

// A file of `size` bytes that occupies no disk (its bytes are a hole).
void make_sparse(const fs::path& path, off_t size) {
  // An ASSERT inside a helper or lambda returns from that function only: the failure is recorded,
  // but the calling test goes on.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Growing the file by ftruncate writes no data, and a read of the hole would give zero bytes.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// A label for the trace and the action that creates the odd entry at a path where nothing may
// exist yet.
struct Kind {
  const char* name;
  std::function<void(const fs::path&)> make;
};

// What can stand where a store file should be.
const std::vector<Kind>& odd_files() {
  static const std::vector<Kind> kinds = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"100 MB file", [](const fs::path& p) { make_sparse(p, 100 << 20); }},
      {"symlink to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"Unix socket",
       [](const fs::path& p) {
         // Binding creates the socket's entry in the file system, and closing the descriptor does
         // not remove it, so the path stays occupied.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // Strictly less, because strcpy also writes the terminating NUL into the fixed array.
         ASSERT_LT(p.native().size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, p.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       }},
  };
  return kinds;
}

TEST(HostileFileTest, ReadRefusesAnythingButABoundedRegularFile) {
  TempDir dir;
  for (const Kind& kind : odd_files()) {
    SCOPED_TRACE(kind.name);
    const fs::path path = dir.path() / "odd";
    // The path is reused for each kind, and mkfifo, bind and create_symlink fail on an existing
    // entry. A symlink is removed itself and not its destination, and on the first pass there is
    // nothing to remove, which is no error.
    fs::remove(path);
    kind.make(path);
    EXPECT_FALSE(fs_read_to_string(path));
  }
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  const auto from_folder = fs_read_to_string(folder);
  ASSERT_FALSE(from_folder);
  EXPECT_EQ(from_folder.error().value(), EISDIR);

  const fs::path small = dir.path() / "small";
  ASSERT_TRUE(fs_write(small, "0123456789"));
  // The limit is inclusive: ten bytes pass a limit of 10 and fail a limit of 9.
  EXPECT_EQ(fs_read_to_string(small, 10).value(), "0123456789");
  const auto over = fs_read_to_string(small, 9);
  ASSERT_FALSE(over);
  // Comparing with an errc value matches by meaning, so the category of the code may differ.
  EXPECT_EQ(over.error(), std::errc::file_too_large);
}

// value() throws on text that does not parse, so this is only for literals known to be valid.
Json json(std::string_view text) { return parse_json_value(text).value(); }

struct StoreFile {
  const char* name;
  // Loads the store and says whether it came out empty.
  std::function<bool(const fs::path&)> loads_empty;
  // Saves something; empty for the stores that are only read.
  std::function<bool(const fs::path&)> save;
};

const std::vector<StoreFile>& store_files() {
  static const std::vector<StoreFile> files = {
      {"roster.json", [](const fs::path& p) { return RosterStore::load_from(p).members.empty(); },
       [](const fs::path& p) { return RosterStore::empty().save_to(p).has_value(); }},
      {"peer-addrs.json",
       [](const fs::path& p) { return PeerAddrStore::load_from(p).addrs.empty(); },
       [](const fs::path& p) {
         return PeerAddrStore::record(p, "aa", json(R"({"id": "aa"})")).has_value();
       }},
      {"subnet.json", [](const fs::path& p) { return SubnetStore::load_from(p).subnets.empty(); },
       nullptr},
      {"attachment.json",
       [](const fs::path& p) { return AttachmentStore::load_from(p).detached.empty(); }, nullptr},
  };
  return files;
}

// Pairs each store with each odd entry, in a new directory each time so that copies kept aside by
// an earlier pair are not counted.
TEST(HostileFileTest, OddStoreFileLoadsEmptyAndIsKeptAsideBySave) {
  for (const StoreFile& file : store_files()) {
    for (const Kind& kind : odd_files()) {
      SCOPED_TRACE(std::string(file.name) + " as " + kind.name);
      TempDir dir;
      const fs::path path = dir.path() / file.name;
      kind.make(path);
      EXPECT_TRUE(file.loads_empty(path));
      // The read-only stores hold an empty function here, and their check ends with the load.
      if (!file.save) continue;
      ASSERT_TRUE(file.save(path));
      // Readable again means that the entry was replaced: a save written through the link to
      // /dev/zero would leave the path as unreadable as before.
      EXPECT_TRUE(fs_read_to_string(path));
      // Exactly one copy, so the odd entry was neither deleted nor set aside twice.
      EXPECT_EQ(damaged_copies(dir.path(), file.name).size(), 1u);
      EXPECT_FALSE(fs::exists(dir.path() / (std::string(file.name) + ".tmp")));
    }
  }
}

// An entry at the temporary name has to give way, whatever its type here: a FIFO could block an
// open, and a followed link would send the new contents elsewhere.
TEST(HostileFileTest, WhateverStandsAtTheTemporaryNameNeitherBlocksNorRedirectsASave) {
  struct TempKind {
    const char* name;
    std::function<void(const fs::path& temp, const fs::path& elsewhere)> make;
  };
  // The dangling link points below "elsewhere", which is a regular file, so its destination cannot
  // exist.
  const TempKind kinds[] = {
      {"stale file", [](const fs::path& t, const fs::path&) { ASSERT_TRUE(fs_write(t, "old")); }},
      {"FIFO", [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.c_str(), 0644), 0); }},
      {"symlink", [](const fs::path& t, const fs::path& e) { fs::create_symlink(e, t); }},
      {"dangling symlink",
       [](const fs::path& t, const fs::path& e) { fs::create_symlink(e / "missing", t); }},
      {"empty folder", [](const fs::path& t, const fs::path&) { fs::create_directory(t); }},
  };
  for (const TempKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const fs::path target = dir.path() / "roster.json";
    const fs::path elsewhere = dir.path() / "elsewhere";
    // Serves as the destination of the plain symlink; changed contents would show that the save
    // followed it.
    ASSERT_TRUE(fs_write(elsewhere, "untouched"));
    kind.make(dir.path() / "roster.json.tmp", elsewhere);
    ASSERT_TRUE(atomic_write(target, "new contents"));
    EXPECT_EQ(read_bytes(target), "new contents");
    EXPECT_EQ(read_bytes(elsewhere), "untouched");
    // symlink_status looks at the link itself. A plain exists(path) follows links and would report
    // a leftover dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "roster.json.tmp")));
  }
}

// An empty folder at this name is cleared away, but one with contents is not deleted recursively;
// the save fails instead and creates no target.
TEST(HostileFileTest, FolderWithContentsAtTheTemporaryNameFailsTheSaveAndStays) {
  TempDir dir;
  const fs::path temp = dir.path() / "roster.json.tmp";
  fs::create_directories(temp / "inside");
  const auto result = atomic_write(dir.path() / "roster.json", "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().value(), EEXIST);
  EXPECT_TRUE(fs::is_directory(temp / "inside"));
  EXPECT_FALSE(fs::exists(dir.path() / "roster.json"));
}

}  // namespace
}  // namespace zor::store
