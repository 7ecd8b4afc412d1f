// Status lines of the lookup: one write each, and each distinct line once per process.
#include "mdns/status_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace zor::net::mdns {
namespace {

TEST(StatusLineTest, EachDistinctLineIsWrittenOnce) {
  // Unique to this run, so that a repeated test still sees its lines first.
  static int run = 0;
  const std::string text = "ipv4 test" + std::to_string(::getpid()) + "-" + std::to_string(++run);
  ::testing::internal::CaptureStderr();
  mdns_status_line("MDNS_JOIN_FAIL", text + ": No such device");
  mdns_status_line("MDNS_JOIN_FAIL", text + ": No such device");
  mdns_status_line("MDNS_OFF", text);
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, "MDNS_JOIN_FAIL: " + text + ": No such device\nMDNS_OFF: " + text + "\n");
}

}  // namespace
}  // namespace zor::net::mdns
