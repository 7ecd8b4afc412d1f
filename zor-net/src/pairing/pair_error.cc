/*
 * Turns a PairError into one line of text for people, by switching on its kind and reading the
 * matching alternative's payload.
 */
#include "zor/net/pairing/pair_error.h"

namespace zor::net::pairing {

std::string PairError::to_string() const {
  switch (kind()) {
    case Kind::Io:
      // Each get_if here is dereferenced without a check, as kind() has just named the alternative
      // that is held.
      return "pairing wire io: " + get_if<Io>()->text;
    case Kind::Protocol:
      return "pairing wire protocol error: " + get_if<Protocol>()->text;
    case Kind::Refused:
      return "pairing refused: " + get_if<Refused>()->error.to_string();
    case Kind::StepOutsideWindow:
      return "pairing rejected: TOTP step outside the ±1 window";
    case Kind::UnknownSubnet:
      return "pairing rejected: unknown subnet " + get_if<UnknownSubnet>()->subnet;
    case Kind::Crypto:
      return get_if<Crypto>()->error.to_string();
  }
  return {};
}

}  // namespace zor::net::pairing
