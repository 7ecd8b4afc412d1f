// Why the pairing rate limiter turned a ceremony away.
//
//   RateLimitError e = RateLimitError::Limited{8};
//   e.to_string();  // "pairing rate-limited — retry in 8s"
//
// A plain value, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace zor::net::pairing {

class RateLimitError {
 public:
  enum class Kind { Busy, Limited };

  // A ceremony for the subnet is already running.
  struct Busy {
    friend bool operator==(const Busy&, const Busy&) = default;
  };
  // The subnet is in back-off for this many more seconds.
  struct Limited {
    std::uint64_t seconds = 0;
    friend bool operator==(const Limited&, const Limited&) = default;
  };

  RateLimitError(Busy v) : value_(v) {}
  RateLimitError(Limited v) : value_(v) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The seconds to wait for a Limited error; null for Busy.
  const Limited* limited() const { return std::get_if<Limited>(&value_); }

  // The fixed display text; the Limited one carries an em dash (UTF-8).
  std::string to_string() const;

  friend bool operator==(const RateLimitError&, const RateLimitError&) = default;

 private:
  // Alternatives in the order of Kind, so that the index is the kind.
  std::variant<Busy, Limited> value_;
};

}  // namespace zor::net::pairing
