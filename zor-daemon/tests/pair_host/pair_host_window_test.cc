// The pair host of a started network host: its windows read the stores of the data directory,
// publish one meet point per subnet not detached, and withdraw them at the window's end. The
// window clock stands still and each window lasts until the test ends it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "pair_host/pair_host.h"
#include "support/meet_up_line.h"
#include "support/stderr_lines.h"
#include "support/test_window_clock.h"
#include "zor/daemon/host/net_host.h"
#include "zor/testkit/co_assert.h"
#include "zor/testkit/io_runner.h"
#include "zor/testkit/meet_joiner.h"
#include "zor/testkit/temp_dir.h"

namespace zor::daemon {
namespace {

using namespace std::chrono_literals;
using testing::is_loopback_meet_up_line;
using testing::lines_with;
using testing::meet_addresses_of;

constexpr std::uint64_t kStartSecond = 61;  // step 2, 29 seconds before step 3

std::string subnet_json(const std::vector<std::string>& names) {
  std::string json = R"({"subnets": [)";
  for (const std::string& name : names) {
    if (json.back() == '}') json += ", ";
    json += R"({"name": ")" + name +
            R"(", "seed_hex": "000102030405060708090a0b0c0d0e0f10111213", "epoch": 1,)"
            R"( "created": "2024-01-01"})";
  }
  return json + "]}";
}

class PairHostWindowTest : public ::testing::Test {
 protected:
  // The data directory is chosen before any host starts, so no worker reads the environment
  // while it changes.
  void SetUp() override {
    if (const char* home = std::getenv("ZOR_HOME")) saved_home_ = home;
    ::setenv("ZOR_HOME", home_.path().c_str(), 1);
    set_window_clock_for_testing(clock_.clock());
    auto joiner =
        net::bind_endpoint(runner_.executor(), proto::NodeKey::generate(),
                           net::RelayMode::Disabled(), true, {}, net::BindMode::Loopback());
    ASSERT_TRUE(joiner) << joiner.error().to_string();
    joiner_ = *joiner;
  }

  void TearDown() override {
    finish();
    set_window_clock_for_testing(std::nullopt);
    if (saved_home_) {
      ::setenv("ZOR_HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("ZOR_HOME");
    }
  }

  void write_identity_file(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(home_ / "identity");
    testkit::write_file(home_ / "identity" / name, text);
  }

  void start_host() {
    auto host = NetHost::start(NetHostConfig{});
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
  }

  // The pair host's lines, once the host is gone.
  std::vector<std::string> finish() {
    host_.reset();
    runner_.stop();
    joiner_.reset();
    return lines_with(lines_.finish(), "PAIR_MEET_");
  }

  testkit::TempDir home_;
  std::optional<std::string> saved_home_;
  testing::TestWindowClock clock_{kStartSecond};
  testing::StderrLines lines_;
  testkit::IoRunner runner_;
  std::shared_ptr<quic::Endpoint> joiner_;
  std::unique_ptr<NetHost> host_;
};

TEST_F(PairHostWindowTest, PublishesOneMeetPointForTheSubnetNotDetachedAndAnswersWithTheHost) {
  write_identity_file("subnet.json", subnet_json({"away", "home"}));
  write_identity_file("attachment.json", R"({"detached": ["away"]})");
  ASSERT_NO_FATAL_FAILURE(start_host());

  // The window sleeps from the second read after the spawning to the boundary of step 3.
  EXPECT_EQ(clock_.wait_for_sleeps(1), (std::vector<std::chrono::seconds>{29s}));
  const std::vector<std::string> up = lines_.wait_for("PAIR_MEET_UP:", 1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_TRUE(is_loopback_meet_up_line(up[0], "home", 2)) << up[0];

  // Found by the identifier that the name and the step give, as a joiner finds it.
  const net::AddressRecord meet = testkit::meet_point_record("home", 2, meet_addresses_of(up[0]));
  std::string answer;
  runner_.run([&]() -> asio::awaitable<void> {
    proto::Bytes probe = {'h', 'i'};
    auto reply = co_await testkit::run_meet_joiner(*joiner_, meet, std::move(probe));
    CO_ASSERT(reply);
    answer = testkit::meet_reply_json(*reply).value_or("malformed reply");
  });
  EXPECT_EQ(answer, host_->addr().to_json().dump());
  lines_.wait_for("PAIR_MEET_ANSWERED:", 1);

  EXPECT_EQ(finish(), (std::vector<std::string>{up[0], "PAIR_MEET_ANSWERED:home step=2"}));
}

TEST_F(PairHostWindowTest, WindowEndAbortsItsMeetPointsWithoutAWord) {
  write_identity_file("subnet.json", subnet_json({"home"}));
  ASSERT_NO_FATAL_FAILURE(start_host());
  const std::vector<std::string> first = lines_.wait_for("PAIR_MEET_UP:", 1);
  ASSERT_EQ(first.size(), 1u);
  clock_.wait_for_sleeps(1);

  // The next window starts exactly on the boundary of step 3.
  clock_.set_now(90);
  const net::AddressRecord meet =
      testkit::meet_point_record("home", 2, meet_addresses_of(first[0]));
  std::optional<quic::CloseReason> ended;
  runner_.run([&]() -> asio::awaitable<void> {
    ended = co_await testkit::hold_meet_request(*joiner_, meet, [this] { clock_.end_window(); });
  });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, quic::CloseReason::Kind::kPeer);

  EXPECT_EQ(clock_.wait_for_sleeps(2), (std::vector<std::chrono::seconds>{29s, 30s}));
  const std::vector<std::string> ups = lines_.wait_for("PAIR_MEET_UP:", 2);
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_TRUE(is_loopback_meet_up_line(ups[1], "home", 3)) << ups[1];
  // The aborted answer neither failed nor succeeded aloud.
  EXPECT_EQ(finish(), ups);
}

TEST_F(PairHostWindowTest, StoresAreReadAgainForEveryWindow) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  // No store files: nothing to publish, and the window still runs to its end.
  clock_.wait_for_sleeps(1);
  write_identity_file("subnet.json", subnet_json({"home", "work", "home"}));
  write_identity_file("attachment.json", R"({"detached": ["work"]})");
  clock_.end_window();

  // A subnet listed twice gets two meet points under the same key.
  const std::vector<std::string> ups = lines_.wait_for("PAIR_MEET_UP:", 2);
  ASSERT_EQ(ups.size(), 2u);
  for (const std::string& up : ups) EXPECT_TRUE(is_loopback_meet_up_line(up, "home", 2)) << up;
  clock_.wait_for_sleeps(2);
  EXPECT_EQ(finish(), ups);
}

}  // namespace
}  // namespace zor::daemon
