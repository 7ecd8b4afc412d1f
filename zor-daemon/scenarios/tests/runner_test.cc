/*
 * Drives the runner in-process with small scenarios that pass, fail a check or throw, and compares
 * its text and exit status. Most tests go through run(), which builds an argv and captures both
 * streams; the concurrency test calls run_scenarios directly with its own table. g_runs counts
 * calls of the passing scenario, so tests that expect nothing to run reset it first and then look
 * for 0.
 */
#include "runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"

namespace zor::scenarios {
namespace {

// Atomic because the increment happens on a worker thread.
std::atomic<int> g_runs{0};

void passes() { ++g_runs; }
void fails_check() { check_eq(std::string("home"), std::string("away"), "current seed adopted"); }
void fails_plainly() { fail("the offliner received a seed push"); }
// Not a ScenarioFailure, so it takes the runner's "unexpected exception" path.
void throws_other() { throw std::out_of_range("index 7"); }

const Scenario kTable[] = {
    ZOR_SCENARIO(passes),
    ZOR_SCENARIO(fails_check),
    ZOR_SCENARIO(fails_plainly),
    ZOR_SCENARIO(throws_other),
};

// Standard error's text goes to `errors`, when given.
int run(std::vector<std::string> args, std::string& output, std::string* errors = nullptr,
        const Prepare& prepare = {}) {
  // run_main skips this first entry and only copies the strings after it, so the const_cast leads
  // to no write.
  std::vector<char*> argv{const_cast<char*>("zor-scenarios")};
  // The pointers refer into `args`, a by-value parameter that lives until run_main has returned.
  for (std::string& arg : args) argv.push_back(arg.data());
  std::ostringstream out;
  std::ostringstream err;
  int status = run_main(kTable, static_cast<int>(argv.size()), argv.data(), out, err, prepare);
  output = out.str();
  if (errors) *errors = err.str();
  return status;
}

TEST(ScenarioRunner, ReportsEachScenarioAndFailsTheRunWhenOneFails) {
  std::string output;
  // One passing scenario doesn't make up for the three that fail.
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
  // "fails" is a substring of two of the four names, which leaves 2 filtered out. With --exact it
  // equals none, so nothing runs, all 4 are filtered out and the status is 0.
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
  // The filter still applies to the listing, so one name is printed and not four.
  EXPECT_EQ(run({"--list", "passes"}, output), 0);
  EXPECT_EQ(output, "passes: scenario\n");
  EXPECT_EQ(g_runs.load(), 0);
}

TEST(ScenarioRunner, BadOptionsAreRefusedWithTheUsageOnStandardError) {
  struct Case {
    const char* arg;
    std::string error;
  };
  const Case cases[] = {
      {"--test-threads=0", "invalid value for --test-threads: 0"},
      {"--test-threads=x", "invalid value for --test-threads: x"},
      {"--nocapture", "unknown option: --nocapture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    std::string output;
    std::string errors;
    EXPECT_EQ(run({c.arg}, output, &errors), 2);
    EXPECT_EQ(output, "");
    // Compares the full text, so the blank line between error and usage is part of the contract.
    EXPECT_EQ(errors, "error: " + c.error + "\n\n" + std::string(kUsage));
  }
}

TEST(ScenarioRunner, HelpPrintsTheUsageAndRunsNothing) {
  g_runs = 0;
  std::string output;
  std::string errors;
  // The filter alone would run a scenario; --help overrides it, whatever its position.
  EXPECT_EQ(run({"passes", "--help"}, output, &errors), 0);
  EXPECT_EQ(output, kUsage);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(g_runs.load(), 0);
  EXPECT_NE(output.find("--test-threads=N"), std::string::npos);
}

TEST(ScenarioRunner, PreparingComesBeforeAnyScenarioAndItsFailureEndsTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ready;
    int status;
    int prepared;
    int runs;
  };
  // The filtered cases select a scenario that passes, so status 1 can come only from the failed
  // preparation. The last two would fail as well if prepare were called, since `ready` is false
  // there.
  const Case cases[] = {
      {"ready: the scenarios run", {"passes"}, true, 0, 1, 1},
      {"not ready: nothing runs", {"passes"}, false, 1, 1, 0},
      {"listing needs nothing", {"--list"}, false, 0, 0, 0},
      {"help needs nothing", {"--help"}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case, because the counter is shared by the whole test program.
    g_runs = 0;
    int prepared = 0;
    const Prepare prepare = [&]() -> std::expected<void, std::string> {
      ++prepared;
      // Checks the order from inside the callback; the counts after the run couldn't show which
      // came first.
      if (g_runs != 0) ADD_FAILURE() << "a scenario ran before preparing";
      if (c.ready) return {};
      return std::unexpected(std::string("XDG_DATA_HOME or HOME must be set: NotPresent"));
    };
    std::string output;
    std::string errors;
    EXPECT_EQ(run(c.args, output, &errors, prepare), c.status);
    EXPECT_EQ(prepared, c.prepared);
    EXPECT_EQ(g_runs.load(), c.runs);
    if (c.status == 1) {
      EXPECT_EQ(errors, "XDG_DATA_HOME or HOME must be set: NotPresent\n");
      // Not even the "running" line is written, since preparation comes before run_scenarios.
      EXPECT_EQ(output, "");
    } else {
      EXPECT_EQ(errors, "");
    }
  }
}

TEST(ScenarioRunner, RunsScenariosOnThreadsOfTheirOwnAtOnce) {
  // Two scenarios that each wait for the other to start: they pass only when run concurrently.
  static std::mutex mutex;
  static std::condition_variable cv;
  static int started = 0;
  // The variable is static and keeps its value, so a repeated run of this test in one process
  // would otherwise start at 2.
  started = 0;
  auto rendezvous = [] {
    std::unique_lock lock(mutex);
    ++started;
    cv.notify_all();
    // wait_for releases the mutex while it waits, which lets the other scenario in. Run one after
    // the other, the first would time out at started == 1 and fail while the second reached 2 and
    // passed; the limit turns a hang into a failure.
    check(cv.wait_for(lock, std::chrono::seconds(10), [] { return started == 2; }),
          "the other scenario ran at the same time");
  };
  const Scenario table[] = {{"a", __FILE__, __LINE__, rendezvous},
                            {"b", __FILE__, __LINE__, rendezvous}};
  std::ostringstream out;
  // Default options have threads == 0, which gives two workers for two scenarios.
  auto results = run_scenarios(table, {}, out);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].passed && results[1].passed) << out.str();
}

}  // namespace
}  // namespace zor::scenarios
