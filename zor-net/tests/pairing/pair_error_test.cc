/*
 * Pins the wording and the kind tags of the pairing error type. One test compares to_string with
 * exact texts, and the other reads an error back through kind and get_if. A wrapped rate-limit
 * error gains the prefix "pairing refused: ", while a wrapped crypto error shows its own text
 * unchanged.
 */
#include "zor/net/pairing/pair_error.h"

#include <gtest/gtest.h>

#include <string>

namespace zor::net::pairing {
namespace {

TEST(PairError, DisplayTexts) {
  // The \xC2\xB1 literal is split before the 1 because a hex escape takes in all hex digits that
  // follow it, so \xB11 would be read as one value too large for a char.
  const std::pair<PairError, std::string> rows[] = {
      {PairError::Io{"accept_bi: connection lost"}, "pairing wire io: accept_bi: connection lost"},
      {PairError::Protocol{"stored seed is malformed"},
       "pairing wire protocol error: stored seed is malformed"},
      {PairError::Refused{RateLimitError::Busy{}},
       "pairing refused: a pairing ceremony is already active for this subnet"},
      {PairError::Refused{RateLimitError::Limited{5}},
       "pairing refused: pairing rate-limited \xE2\x80\x94 retry in 5s"},
      {PairError::StepOutsideWindow{},
       "pairing rejected: TOTP step outside the \xC2\xB1"
       "1 window"},
      {PairError::UnknownSubnet{"Home"}, "pairing rejected: unknown subnet Home"},
      {PairError::Crypto{PairingCryptoError::ConfirmFailed{}},
       "key confirmation failed \xE2\x80\x94 pairing aborted"},
      {PairError::Crypto{PairingCryptoError::Spake{Spake2Failure::InvalidLength}},
       "SPAKE2 handshake failed: invalid length"},
      {PairError::Crypto{PairingCryptoError::Spake{Spake2Failure::BadSide}},
       "SPAKE2 handshake failed: bad side"},
      {PairError::Crypto{PairingCryptoError::Spake{Spake2Failure::CorruptMessage}},
       "SPAKE2 handshake failed: corrupt message"},
  };
  for (const auto& [error, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error.to_string(), text);
  }
}

TEST(PairError, KindsFollowDeclarationOrder) {
  EXPECT_EQ(PairError(PairError::Io{}).kind(), PairError::Kind::Io);
  EXPECT_EQ(PairError(PairError::Crypto{PairingCryptoError::ConfirmFailed{}}).kind(),
            PairError::Kind::Crypto);
  // The limit sits two levels deep, so get_if opens the outer alternative and limited() the inner
  // one.
  const PairError refused = PairError::Refused{RateLimitError::Limited{8}};
  ASSERT_NE(refused.get_if<PairError::Refused>(), nullptr);
  EXPECT_EQ(refused.get_if<PairError::Refused>()->error.limited()->seconds, 8u);
}

}  // namespace
}  // namespace zor::net::pairing
