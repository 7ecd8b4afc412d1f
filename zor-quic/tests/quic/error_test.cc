/*
 * Checks the exact text of Error and CloseReason messages, including what is left out when there
 * is no detail or reason.
 */
#include "zor/quic/error.h"

#include <gtest/gtest.h>

namespace zor::quic {
namespace {

TEST(ErrorTest, MessageIsTheCodeTextThenTheDetail) {
  // An empty detail adds no colon after the code's text.
  EXPECT_EQ((Error{ErrorCode::kCancelled, {}}).message(), "operation cancelled");
  EXPECT_EQ((Error{ErrorCode::kStreamReset, "code 7"}).message(), "stream reset by peer: code 7");
}

TEST(ErrorTest, CloseReasonMessages) {
  struct Case {
    CloseReason reason;
    const char* message;
  };
  // Close codes print in decimal and transport errors in hex, while a time-out or reset shows
  // none. Quotes, control bytes and non-ASCII bytes in a reason become \x escapes, as the line
  // feed becomes \x0a.
  const Case cases[] = {
      {{CloseReason::Kind::kPeer, 42, "bye"}, "closed by peer: code 42, reason \"bye\""},
      {{CloseReason::Kind::kLocal, 0, ""}, "closed locally: code 0"},
      {{CloseReason::Kind::kPeerError, 0x12a, ""}, "peer reported a transport error: code 0x12a"},
      {{CloseReason::Kind::kTimedOut, 0, "idle timeout"}, "timed out, reason \"idle timeout\""},
      {{CloseReason::Kind::kReset, 0, ""}, "reset by peer"},
      // A peer's reason cannot break a log line or a quoted field.
      {{CloseReason::Kind::kPeer, 1, "a\n\"b\"\x7f\xc3\xa9"},
       "closed by peer: code 1, reason \"a\\x0a\\x22b\\x22\\x7f\\xc3\\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.reason.message(), c.message);
  }
}

}  // namespace
}  // namespace zor::quic
