#include "zor/net/pairing/rendezvous.h"

#include <gtest/gtest.h>

#include "zor/proto/hex.h"

namespace zor::net::pairing {
namespace {

std::string meet_id(std::string_view subnet, std::uint64_t step) {
  return rendezvous_endpoint_key(rendezvous_secret(subnet, step)).public_key().to_hex();
}

// Computed apart from this code (SHA-256 and Ed25519 of another library): a joiner built
// elsewhere finds the meet point only if every byte of the derivation agrees.
TEST(RendezvousTest, DerivesThePinnedMeetKeyOfASubnetAndStep) {
  const RendezvousSecret secret = rendezvous_secret("home", 2);
  EXPECT_EQ(proto::to_hex(secret),
            "4a87b440d9932d6703dc055689c42f6f6307cf665b0da95206cfec40b1736832");
  const proto::NodeKey key = rendezvous_endpoint_key(secret);
  EXPECT_EQ(proto::to_hex(key.secret_bytes()),
            "c851bd624520bf0ed13c06dbe8563d44ad11e3652342c1cb9531e9e9d4c6d201");
  EXPECT_EQ(key.public_key().to_hex(),
            "ca1916145ddd949042cef82b5013e1bc48cf9c5bb93a6b49a1e466fbfffdbe8f");
  EXPECT_EQ(meet_id("home", 3), "d8acad0833208e67a6d79d78d99acbf8397105ad6fea399ef203d984b6ab688a");
}

TEST(RendezvousTest, MembersAgreeWithinAStepAndMoveOnAtTheNext) {
  // Two members derive on their own; nothing is shared between the calls.
  const std::string first_member = meet_id("home", 57'000'000);
  const std::string second_member = meet_id("home", 57'000'000);
  EXPECT_EQ(first_member, second_member);
  EXPECT_NE(meet_id("home", 57'000'001), first_member);
  EXPECT_NE(meet_id("Home", 57'000'000), first_member);
}

}  // namespace
}  // namespace zor::net::pairing
