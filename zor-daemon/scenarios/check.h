// Checks for scenarios: a failed check throws ScenarioFailure, which the runner reports as the
// scenario's failure; the other scenarios run on.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace zor::scenarios {

class ScenarioFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& message) { throw ScenarioFailure(message); }

inline void check(bool condition, const std::string& message) {
  if (!condition) fail(message);
}

// Fails with both sides in their diagnostic form, assert style. Values need operator<<.
template <typename L, typename R>
void check_eq(const L& left, const R& right, const std::string& message) {
  if (left == right) return;
  std::ostringstream out;
  out << "assertion `left == right` failed: " << message << "\n  left: " << left
      << "\n right: " << right;
  fail(out.str());
}

// Unwraps an expected-like value; on error fails with "message: <error>".
template <typename E>
auto expect_ok(E&& result, const std::string& message) {
  if (!result) {
    std::ostringstream out;
    out << message << ": " << result.error();
    fail(out.str());
  }
  if constexpr (!std::is_void_v<typename std::decay_t<E>::value_type>) {
    return std::move(*result);
  }
}

}  // namespace zor::scenarios
