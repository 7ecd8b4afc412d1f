/*
 * Gives each kind of pairing message a plain name and builds from those names the protocol error
 * for a message other than the expected one.
 */
#include <string>

#include "zor/net/pairing/wire.h"

namespace zor::net::pairing {

std::string_view pair_kind_name(PairMessage::Kind kind) {
  switch (kind) {
    case PairMessage::Kind::Hello:
      return "Hello";
    case PairMessage::Kind::Announce:
      return "Announce";
    case PairMessage::Kind::Spake1:
      return "Spake1";
    case PairMessage::Kind::Spake2:
      return "Spake2";
    case PairMessage::Kind::Confirm:
      return "Confirm";
    case PairMessage::Kind::Done:
      return "Done";
    case PairMessage::Kind::Seed:
      return "Seed";
    case PairMessage::Kind::Abort:
      return "Abort";
  }
  // A value that matches no case gets an empty name.
  return {};
}

std::string_view pair_kind_name(const PairMessage& message) {
  return pair_kind_name(message.kind());
}

// With "Spake1" expected and an Abort received, the text is "expected Spake1, got Abort"; nothing
// of the message's content goes in.
PairError unexpected_message(std::string_view expected, const PairMessage& received) {
  return PairError::Protocol{"expected " + std::string(expected) + ", got " +
                             std::string(pair_kind_name(received))};
}

}  // namespace zor::net::pairing
