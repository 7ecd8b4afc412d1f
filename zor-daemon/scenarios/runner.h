// A small scenario runner: named functions, each on a thread of its own, reported like a test
// harness. A scenario passes by returning and fails by throwing (see check.h).
//
//   const zor::scenarios::Scenario kTable[] = {ZOR_SCENARIO(first), ZOR_SCENARIO(second)};
//   int main(int argc, char** argv) {
//     return zor::scenarios::run_main(kTable, argc, argv, std::cout, std::cerr);
//   }
//
// Options: positional name filters (substring; any may match), --exact (filters match whole
// names), --list (print the names and run nothing), --test-threads=N (at most N at once; default:
// all at once), --help (print the usage). Exit status 0 only when every selected scenario passed;
// 2 for bad options (the error and the usage go to standard error); 1 when the program cannot
// get ready to run.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zor::scenarios {

struct Scenario {
  std::string_view name;
  std::string_view file;
  int line = 0;
  std::function<void()> run;
};

#define ZOR_SCENARIO(fn) \
  ::zor::scenarios::Scenario { #fn, __FILE__, __LINE__, fn }

struct RunnerOptions {
  std::vector<std::string> filters;
  bool exact = false;
  bool list = false;
  bool help = false;
  std::size_t threads = 0;  // 0: every selected scenario at once
};

// Parses the runner's own options; an unknown option or a bad thread count gives an error text.
struct ParsedOptions {
  RunnerOptions options;
  std::string error;
};
ParsedOptions parse_runner_options(std::span<const std::string> args);

struct ScenarioResult {
  std::string name;
  bool passed = false;
  std::string message;  // the failure's text, with its detail
};

std::vector<const Scenario*> select_scenarios(std::span<const Scenario> table,
                                              const RunnerOptions& options);

// Runs the selected scenarios and writes the report; returns the results in table order.
std::vector<ScenarioResult> run_scenarios(std::span<const Scenario> table,
                                          const RunnerOptions& options, std::ostream& out);

// What --help prints.
extern const std::string_view kUsage;

// What the program needs before any scenario runs: nothing, or why it cannot run.
using Prepare = std::function<std::expected<void, std::string>()>;

// The program's entry: parses argv, runs, reports on `out` and gives the exit status. Errors go
// to `err`. `prepare`, when given, is called once before the first scenario runs (not for --help
// or --list); its error is printed as it stands and the status is 1.
int run_main(std::span<const Scenario> table, int argc, char** argv, std::ostream& out,
             std::ostream& err, const Prepare& prepare = {});

}  // namespace zor::scenarios
