// A full disk under the data folder: every save fails, and none leaves a temporary file behind
// (it would stay once space was freed). The disk is a small tmpfs, which needs the right to
// mount; where that is missing the test is skipped with the reason.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "zor/daemon/machine/machine_id.h"
#include "zor/daemon/registry/write_json_replace.h"
#include "zor/store/fs.h"
#include "zor/store/peer_addr_store.h"
#include "zor/store/roster_store.h"
#include "zor/testkit/temp_dir.h"

namespace zor::daemon {
namespace {

namespace fs = std::filesystem;

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::mount("zor-full", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
      GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    }
    mounted_ = true;
    // Fill it: the filler's write stops where the space ends.
    (void)store::fs_write(dir_.path() / "filler", std::string(1 << 20, 'x'));
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }

  testkit::TempDir dir_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, FailedSavesLeaveNoTemporaryFile) {
  const fs::path dir = dir_.path();
  const std::string text(8 << 10, 'y');
  struct Row {
    const char* name;
    std::function<bool()> save;  // whether it succeeded
    const char* temp;
  };
  const Row rows[] = {
      {"atomic write", [&] { return store::atomic_write(dir / "roster.json", text).has_value(); },
       "roster.json.tmp"},
      {"registry replace", [&] { return write_json_replace(dir / "s.json", text).has_value(); },
       "s.json.tmp"},
      {"machine-id token",
       [&] { return load_or_create_machine_id(dir / "machine-id").has_value(); }, "machine-id.tmp"},
      {"peer-address store",
       [&] {
         return store::PeerAddrStore::record(dir / "peer-addrs.json", std::string(64, 'a'),
                                             store::Json(text))
             .has_value();
       },
       "peer-addrs.json.tmp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.save());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / row.temp)));
  }
  // Once space is freed, nothing is left over but the filler's absence.
  fs::remove(dir / "filler");
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace zor::daemon
