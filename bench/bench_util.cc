/*
 * Measured figures are printed to standard output as they arrive and kept by name, so that later
 * code can build ratios from them. The timing helpers take differences of a monotonic clock, and
 * repeated samples are reduced to their median, which a few slow rounds hardly move. Asking for a
 * value that was not reported, or finding no memory reading, ends the process through fail with
 * status 1.
 */
#include "bench_util.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace zor::bench {

void Report::add(const std::string& name, double value, std::string_view unit) {
  values_[name] = value;
  const int precision = value >= 100 ? 1 : 3;
  std::printf("%s %.*f %.*s\n", name.c_str(), precision, value, static_cast<int>(unit.size()),
              unit.data());
  std::fflush(stdout);
}

double Report::value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) fail("report", "no value named " + name);
  return it->second;
}

bool Report::has(const std::string& name) const { return values_.contains(name); }

void fail(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "zor-bench: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(why.size()), why.data());
  std::exit(1);
}

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  // With an even count this picks the upper of the two middle samples, not their mean: 200 samples
  // give index 100.
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double ns_per_call(const std::function<void()>& op, int calls, int rounds) {
  for (int i = 0; i < calls; ++i) op();
  std::vector<double> per_call;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    // The clock is read only around the whole round, which spreads its own cost over the calls.
    for (int i = 0; i < calls; ++i) op();
    per_call.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                       calls);
  }
  return median(std::move(per_call));
}

std::size_t resident_kib() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number follows the six characters of the tag; strtoull skips the blanks before it and
    // stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  fail("resident_kib", "no VmRSS line in /proc/self/status");
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    // Tested after done, so a limit of zero still polls once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

}  // namespace zor::bench
