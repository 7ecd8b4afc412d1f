/*
 * Turns command-line arguments into a selection of scenarios, runs them on worker threads and
 * reports the outcome as text and an exit status. run_main parses first and settles errors, help
 * and listing before it calls prepare, so those paths need no set-up. run_scenarios then shares
 * the selected entries among its workers, where run_one turns whatever a scenario throws into a
 * ScenarioResult. The summary is written after the workers are joined, from results kept in table
 * order.
 */
#include "runner.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>
#include <thread>

#include "check.h"

namespace zor::scenarios {
namespace {

// Filters are alternatives: one match is enough. With "fails", fails_check is selected by
// substring but not under --exact.
bool matches(std::string_view name, const RunnerOptions& options) {
  if (options.filters.empty()) return true;
  return std::ranges::any_of(options.filters, [&](const std::string& filter) {
    return options.exact ? name == filter : name.find(filter) != std::string_view::npos;
  });
}

ScenarioResult run_one(const Scenario& scenario) {
  // The result starts as failed, so the handlers below need to fill in only the message.
  ScenarioResult result{std::string(scenario.name), false, {}};
  try {
    scenario.run();
    // Reached only when run() returns normally.
    result.passed = true;
  } catch (const ScenarioFailure& failure) {
    result.message = failure.what();
  } catch (const std::exception& error) {
    // ScenarioFailure is itself a std::exception, so its handler has to come first; otherwise
    // failed checks would carry this prefix too.
    result.message = std::string("unexpected exception: ") + error.what();
  } catch (...) {
    // Without a catch-all, an exception of another type would leave the worker's thread function
    // and terminate the process, losing the report.
    result.message = "unexpected exception of unknown type";
  }
  return result;
}

}  // namespace

const std::string_view kUsage =
    "usage: zor-scenarios [OPTIONS] [FILTER...]\n"
    "\n"
    "Runs the scenarios whose names contain any FILTER (every scenario without one).\n"
    "\n"
    "options:\n"
    "  --exact           filters match whole names\n"
    "  --list            print the selected names and run nothing\n"
    "  --test-threads=N  run at most N scenarios at once (default: all at once)\n"
    "  --help            print this text\n";

// Stops at the first bad argument and leaves the later ones unread. Options and filters may come
// in any order.
ParsedOptions parse_runner_options(std::span<const std::string> args) {
  ParsedOptions parsed;
  constexpr std::string_view kThreads = "--test-threads=";
  for (const std::string& arg : args) {
    if (arg == "--exact") {
      parsed.options.exact = true;
    } else if (arg == "--list") {
      parsed.options.list = true;
    } else if (arg == "--help") {
      parsed.options.help = true;
    } else if (arg.starts_with(kThreads)) {
      std::string_view digits = std::string_view(arg).substr(kThreads.size());
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The whole text must be a positive number: "4x" stops before the end, an empty or too large
      // value sets ec, and 0 is refused because in RunnerOptions it means no limit.
      if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) {
        parsed.error = "invalid value for --test-threads: " + std::string(digits);
        return parsed;
      }
      parsed.options.threads = n;
    } else if (arg.starts_with("-")) {
      parsed.error = "unknown option: " + arg;
      return parsed;
    } else {
      parsed.options.filters.push_back(arg);
    }
  }
  return parsed;
}

std::vector<const Scenario*> select_scenarios(std::span<const Scenario> table,
                                              const RunnerOptions& options) {
  std::vector<const Scenario*> selected;
  for (const Scenario& scenario : table) {
    // The pointers refer into the table, so it must outlive the selection.
    if (matches(scenario.name, options)) selected.push_back(&scenario);
  }
  return selected;
}

std::vector<ScenarioResult> run_scenarios(std::span<const Scenario> table,
                                          const RunnerOptions& options, std::ostream& out) {
  const std::vector<const Scenario*> selected = select_scenarios(table, options);
  // Sized before the workers start, so each one writes its own element without a lock and the
  // vector never reallocates under them.
  std::vector<ScenarioResult> results(selected.size());
  out << "\nrunning " << selected.size() << (selected.size() == 1 ? " scenario\n" : " scenarios\n");
  out.flush();

  // Workers take the next scenario by index; each scenario runs on a thread of its own.
  std::mutex out_mutex;
  std::size_t next = 0;
  std::mutex next_mutex;
  auto worker = [&] {
    for (;;) {
      std::size_t index;
      {
        std::lock_guard lock(next_mutex);
        if (next == selected.size()) return;
        // Taking the index and advancing it under one lock gives each scenario to exactly one
        // worker.
        index = next++;
      }
      // Runs with neither mutex held; holding one here would make the scenarios wait for each
      // other.
      results[index] = run_one(*selected[index]);
      // Keeps progress lines whole. They appear in order of completion, unlike the results.
      std::lock_guard lock(out_mutex);
      out << "test " << results[index].name << " ... " << (results[index].passed ? "ok" : "FAILED")
          << "\n";
      out.flush();
    }
  };
  // With 4 selected, --test-threads=2 gives 2 workers and --test-threads=9 gives 4. An empty
  // selection starts none, and the report is still written.
  const std::size_t width =
      options.threads == 0 ? selected.size() : std::min(options.threads, selected.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < width; ++i) threads.emplace_back(worker);
  // After the joins no worker touches the results or the stream, so the rest needs no lock.
  for (std::thread& thread : threads) thread.join();

  std::size_t passed = 0;
  std::vector<const ScenarioResult*> failures;
  for (const ScenarioResult& result : results) {
    if (result.passed) {
      ++passed;
    } else {
      failures.push_back(&result);
    }
  }
  if (!failures.empty()) {
    out << "\nfailures:\n";
    for (const ScenarioResult* failure : failures) {
      out << "\n---- " << failure->name << " ----\n" << failure->message << "\n";
    }
    out << "\nfailures:\n";
    for (const ScenarioResult* failure : failures) out << "    " << failure->name << "\n";
  }
  out << "\ntest result: " << (failures.empty() ? "ok" : "FAILED") << ". " << passed << " passed, "
      << failures.size() << " failed; " << (table.size() - selected.size()) << " filtered out\n";
  out.flush();
  return results;
}

int run_main(std::span<const Scenario> table, int argc, char** argv, std::ostream& out,
             std::ostream& err, const Prepare& prepare) {
  // Skips the program name; min keeps the range valid when argc is 0.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  ParsedOptions parsed = parse_runner_options(args);
  // An error wins over --help and --list, even when those came earlier on the line.
  if (!parsed.error.empty()) {
    err << "error: " << parsed.error << "\n\n" << kUsage;
    return 2;
  }
  if (parsed.options.help) {
    out << kUsage;
    return 0;
  }
  if (parsed.options.list) {
    for (const Scenario* scenario : select_scenarios(table, parsed.options)) {
      out << scenario->name << ": scenario\n";
    }
    return 0;
  }
  if (prepare) {
    if (auto ready = prepare(); !ready) {
      err << ready.error() << "\n";
      return 1;
    }
  }
  const std::vector<ScenarioResult> results = run_scenarios(table, parsed.options, out);
  // An empty selection counts as success: all_of is true for no results.
  return std::ranges::all_of(results, &ScenarioResult::passed) ? 0 : 1;
}

}  // namespace zor::scenarios
