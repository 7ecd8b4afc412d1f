#include "runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "check.h"

namespace zor::scenarios {
namespace {

std::atomic<int> g_runs{0};

void passes() { ++g_runs; }
void fails_check() { check_eq(std::string("home"), std::string("away"), "current seed adopted"); }
void fails_plainly() { fail("the offliner received a seed push"); }
void throws_other() { throw std::out_of_range("index 7"); }

const Scenario kTable[] = {
    ZOR_SCENARIO(passes),
    ZOR_SCENARIO(fails_check),
    ZOR_SCENARIO(fails_plainly),
    ZOR_SCENARIO(throws_other),
};

int run(std::vector<std::string> args, std::string& output) {
  std::vector<char*> argv{const_cast<char*>("zor-scenarios")};
  for (std::string& arg : args) argv.push_back(arg.data());
  std::ostringstream out;
  int status = run_main(kTable, static_cast<int>(argv.size()), argv.data(), out);
  output = out.str();
  return status;
}

TEST(ScenarioRunner, ReportsEachScenarioAndFailsTheRunWhenOneFails) {
  std::string output;
  EXPECT_EQ(run({}, output), 1);
  EXPECT_NE(output.find("test passes ... ok\n"), std::string::npos) << output;
  EXPECT_NE(output.find("test fails_check ... FAILED\n"), std::string::npos) << output;
  EXPECT_NE(output.find("test fails_plainly ... FAILED\n"), std::string::npos) << output;
  EXPECT_NE(output.find("test throws_other ... FAILED\n"), std::string::npos) << output;
  // The assert-style check shows both sides; a plain failure shows its message.
  EXPECT_NE(output.find("current seed adopted\n  left: home\n right: away"), std::string::npos)
      << output;
  EXPECT_NE(output.find("---- fails_plainly ----\nthe offliner received a seed push"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("unexpected exception: index 7"), std::string::npos) << output;
  EXPECT_NE(output.find("test result: FAILED. 1 passed, 3 failed; 0 filtered out"),
            std::string::npos)
      << output;
}

TEST(ScenarioRunner, FiltersSelectByNameOrExactly) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string summary;
  };
  const Case cases[] = {
      {{"passes"}, 0, "ok. 1 passed, 0 failed; 3 filtered out"},
      {{"fails"}, 1, "FAILED. 0 passed, 2 failed; 2 filtered out"},
      {{"fails", "--exact"}, 0, "ok. 0 passed, 0 failed; 4 filtered out"},
      {{"--exact", "fails_check", "passes"}, 1, "FAILED. 1 passed, 1 failed; 2 filtered out"},
      {{"passes", "--test-threads=1"}, 0, "ok. 1 passed, 0 failed; 3 filtered out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string output;
    EXPECT_EQ(run(c.args, output), c.status);
    EXPECT_NE(output.find("test result: " + c.summary), std::string::npos) << output;
  }
}

TEST(ScenarioRunner, ListRunsNothing) {
  g_runs = 0;
  std::string output;
  EXPECT_EQ(run({"--list", "passes"}, output), 0);
  EXPECT_EQ(output, "passes: scenario\n");
  EXPECT_EQ(g_runs.load(), 0);
}

TEST(ScenarioRunner, BadOptionsAreRefused) {
  for (const char* arg : {"--test-threads=0", "--test-threads=x", "--nocapture"}) {
    SCOPED_TRACE(arg);
    std::string output;
    EXPECT_EQ(run({arg}, output), 2);
    EXPECT_EQ(output.rfind("error: ", 0), 0u) << output;
  }
}

TEST(ScenarioRunner, RunsScenariosOnThreadsOfTheirOwnAtOnce) {
  // Two scenarios that each wait for the other to start: they pass only when run concurrently.
  static std::mutex mutex;
  static std::condition_variable cv;
  static int started = 0;
  started = 0;
  auto rendezvous = [] {
    std::unique_lock lock(mutex);
    ++started;
    cv.notify_all();
    check(cv.wait_for(lock, std::chrono::seconds(10), [] { return started == 2; }),
          "the other scenario ran at the same time");
  };
  const Scenario table[] = {{"a", __FILE__, __LINE__, rendezvous},
                            {"b", __FILE__, __LINE__, rendezvous}};
  std::ostringstream out;
  auto results = run_scenarios(table, {}, out);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].passed && results[1].passed) << out.str();
}

}  // namespace
}  // namespace zor::scenarios
