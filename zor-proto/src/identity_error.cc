/*
 * Renders an identity parse error either as a readable message or as a struct-like debug text,
 * with kind() choosing the wording in both.
 */
#include <string>

#include "zor/proto/identity.h"

namespace zor::proto {

std::string IdentityParseError::to_string() const {
  switch (kind()) {
    case Kind::BadHex:
      return "invalid hex";
    case Kind::BadLength:
      // The sizes belong to this kind alone, so bad_length() may be dereferenced only inside this
      // case.
      return "bad length: expected " + std::to_string(bad_length()->expected) + " bytes, got " +
             std::to_string(bad_length()->got);
    case Kind::BadPublicKey:
      return "invalid ed25519 public key";
  }
  // Reached only when kind() matches no case above.
  return {};
}

std::string IdentityParseError::debug_string() const {
  switch (kind()) {
    case Kind::BadHex:
      return "BadHex";
    case Kind::BadLength:
      return "BadLength { expected: " + std::to_string(bad_length()->expected) +
             ", got: " + std::to_string(bad_length()->got) + " }";
    case Kind::BadPublicKey:
      return "BadPublicKey";
  }
  return {};
}

}  // namespace zor::proto
