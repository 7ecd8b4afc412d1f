// What every part of the benchmark program shares: the result lines, timing, medians and the
// process's resident memory.
//
//   Report report;
//   report.add("connect_ms", median(samples), "ms");       // prints "connect_ms 1.472 ms"
//   double bare = report.value("dial_bare_ms");           // for ratios within the same run
//
// Results go to standard output, one line "name value unit" each, as soon as they are known;
// anything else (progress, failures) goes to standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zor::bench {

using Clock = std::chrono::steady_clock;

class Report {
 public:
  // Prints the line at once; a name reported twice keeps its last value.
  void add(const std::string& name, double value, std::string_view unit);
  // The value reported under `name`; the program stops when there is none.
  double value(const std::string& name) const;
  bool has(const std::string& name) const;

 private:
  std::map<std::string, double, std::less<>> values_;
};

// Stops the program: a benchmark whose set-up fails measures nothing worth printing.
[[noreturn]] void fail(std::string_view what, std::string_view why);

double median(std::vector<double> samples);

double ms_since(Clock::time_point start);
double seconds_since(Clock::time_point start);

// Nanoseconds per call of `op`: the median over `rounds` rounds of `calls` calls each, after one
// untimed round.
double ns_per_call(const std::function<void()>& op, int calls, int rounds = 7);

// VmRSS of this process, in KiB, after giving freed heap memory back to the system, so that a
// difference of two readings is not hidden by memory freed earlier.
std::size_t resident_kib();

// Polls `done` until it holds or `limit` has passed; says whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace zor::bench
