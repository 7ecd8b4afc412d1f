/*
 * Calls three rules of the pair host directly, with no host or network: how long a window sleeps,
 * which subnets get a meet point, and which bind mode a meet point uses.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pair_host/pair_host.h"

namespace zor::daemon {
namespace {

// Each expected value equals 30 - now % 30, which lies between 1 and 30 and is never 0. For 61 the
// remainder is 1, giving 29; for the largest value it is 15, giving 15.
TEST(WindowSleepTest, SleepsUntilTheNextStepBoundary) {
  const struct {
    std::uint64_t now;
    std::uint64_t secs;
  } rows[] = {
      {61, 29},  // step 2 began a second ago
      {89, 1},   // its last second
      {90, 30},  // exactly on a boundary: a whole step
      {0, 30},
      {59, 1},
      // Where (now / 30 + 1) * 30 would overflow: the boundary is still 15 seconds on.
      {std::numeric_limits<std::uint64_t>::max(), 15},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.now);
    EXPECT_EQ(window_sleep_secs(row.now), row.secs);
  }
}

// Only the name is filled in, as the selection is checked by name alone.
store::SubnetRecord record(std::string name) {
  store::SubnetRecord r;
  r.name = std::move(name);
  return r;
}

TEST(MeetSubnetNamesTest, KeepsFileOrderAndDuplicatesAndLeavesOutDetachedSubnets) {
  using Names = std::vector<std::string>;
  const struct {
    const char* name;
    Names subnets;
    // The order of these names has no effect: the last row lists them in reverse and still leaves
    // nothing to publish.
    Names detached;
    Names published;
  } rows[] = {
      {"nothing held", {}, {"home"}, {}},
      {"nothing detached", {"work", "home"}, {}, {"work", "home"}},
      {"one of two detached", {"away", "home"}, {"away"}, {"home"}},
      {"a name listed twice", {"home", "work", "home"}, {"work"}, {"home", "home"}},
      {"detachment is exact", {"Home", "home "}, {"home"}, {"Home", "home "}},
      {"all detached", {"a", "b"}, {"b", "a"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    store::SubnetStore subnets;
    for (const std::string& name : row.subnets) subnets.subnets.push_back(record(name));
    store::AttachmentStore attachment;
    attachment.detached.insert(row.detached.begin(), row.detached.end());
    EXPECT_EQ(meet_subnet_names(subnets, attachment), row.published);
  }
}

// Several meet points can be up at once, and they could not all bind one fixed port. Port 0 counts
// as a fixed port here and is mapped as well.
TEST(MeetBindModeTest, FixedPortBecomesDefaultAndTheOthersStay) {
  EXPECT_EQ(meet_bind_mode(net::BindMode::Port(4433)), net::BindMode::Default());
  EXPECT_EQ(meet_bind_mode(net::BindMode::Port(0)), net::BindMode::Default());
  EXPECT_EQ(meet_bind_mode(net::BindMode::Loopback()), net::BindMode::Loopback());
  EXPECT_EQ(meet_bind_mode(net::BindMode::Default()), net::BindMode::Default());
}

}  // namespace
}  // namespace zor::daemon
