// The one error of every pairing operation, from the frame reader to the whole ceremony.
//
//   PairError e = PairError::Protocol{"frame truncated"};
//   e.to_string();  // "pairing wire protocol error: frame truncated"
//
// Callers branch on kind(); the texts are for the pair host's status line. A plain value, safe
// to copy between threads.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "zor/net/pairing/rate_limit_error.h"
#include "zor/net/pairing/spake.h"

namespace zor::net::pairing {

class PairError {
 public:
  enum class Kind { Io, Protocol, Refused, StepOutsideWindow, UnknownSubnet, Crypto };

  // A stream step failed: "<step>: <the platform's error text>".
  struct Io {
    std::string text;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // What the peer or the stored data broke.
  struct Protocol {
    std::string text;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };
  struct Refused {
    RateLimitError error;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct StepOutsideWindow {
    friend bool operator==(const StepOutsideWindow&, const StepOutsideWindow&) = default;
  };
  struct UnknownSubnet {
    std::string subnet;
    friend bool operator==(const UnknownSubnet&, const UnknownSubnet&) = default;
  };
  struct Crypto {
    PairingCryptoError error;
    friend bool operator==(const Crypto&, const Crypto&) = default;
  };

  PairError(Io v) : value_(std::move(v)) {}
  PairError(Protocol v) : value_(std::move(v)) {}
  PairError(Refused v) : value_(std::move(v)) {}
  PairError(StepOutsideWindow v) : value_(v) {}
  PairError(UnknownSubnet v) : value_(std::move(v)) {}
  PairError(Crypto v) : value_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The payload of the variant T, or null when the error is of another kind.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // "pairing wire io: {}", "pairing wire protocol error: {}", "pairing refused: {}",
  // "pairing rejected: TOTP step outside the ±1 window", "pairing rejected: unknown subnet {}",
  // or a crypto error's own text without a prefix.
  std::string to_string() const;

  friend bool operator==(const PairError&, const PairError&) = default;

 private:
  // Alternatives in the order of Kind, so that the index is the kind.
  std::variant<Io, Protocol, Refused, StepOutsideWindow, UnknownSubnet, Crypto> value_;
};

}  // namespace zor::net::pairing
