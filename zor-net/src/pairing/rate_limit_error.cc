/*
 * Gives the text for the two reasons a pairing attempt is turned away, with the seconds left to
 * wait when it is limited.
 */
#include "zor/net/pairing/rate_limit_error.h"

#include <string>

namespace zor::net::pairing {

std::string RateLimitError::to_string() const {
  switch (kind()) {
    case Kind::Busy:
      return "a pairing ceremony is already active for this subnet";
    case Kind::Limited:
      return "pairing rate-limited — retry in " + std::to_string(limited()->seconds) + "s";
  }
  return {};
}

}  // namespace zor::net::pairing
