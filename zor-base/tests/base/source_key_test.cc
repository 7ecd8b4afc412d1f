// Addresses count against the source one party is assumed to hold, and against its group.
#include "zor/base/source_key.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace zor::base {
namespace {

Source of(const char* text) { return source_of(asio::ip::make_address(text)); }

TEST(SourceKeyTest, AddressesGroupByWhatOnePartyHolds) {
  struct Row {
    const char* name;
    const char* a;
    const char* b;
    bool same_narrow;
    bool same_wide;
  };
  const Row rows[] = {
      {"one IPv4 address", "192.0.2.7", "192.0.2.7", true, true},
      {"IPv4 neighbours are apart", "192.0.2.7", "192.0.2.8", false, false},
      {"one IPv6 /64", "2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true, true},
      {"two /64s of one /48", "2001:db8:1:2::1", "2001:db8:1:3::1", false, true},
      {"two /48s", "2001:db8:1:2::1", "2001:db8:2:2::1", false, false},
      {"IPv4-mapped is the IPv4 address", "::ffff:192.0.2.7", "192.0.2.7", true, true},
      {"IPv4-compatible bits are not IPv4", "::192.0.2.7", "192.0.2.7", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Source a = of(row.a);
    const Source b = of(row.b);
    EXPECT_EQ(a.narrow == b.narrow, row.same_narrow);
    EXPECT_EQ(a.wide == b.wide, row.same_wide);
  }
}

TEST(SourceKeyTest, KindsKeepLevelsAndFamiliesApart) {
  // An IPv4 address is its own group; a /48 never equals the /64 that shares its bits.
  const Source v4 = of("192.0.2.7");
  EXPECT_EQ(v4.narrow, v4.wide);
  const Source v6 = of("2001:db8:1::1");
  EXPECT_NE(v6.narrow, v6.wide);
  std::unordered_set<SourceKey, SourceKeyHash> keys{v4.narrow, v6.narrow, v6.wide};
  EXPECT_EQ(keys.size(), 3u);
  SourceKey relayed{SourceKey::Kind::kRelayedPeer, v6.narrow.bits};
  EXPECT_FALSE(keys.contains(relayed));
}

}  // namespace
}  // namespace zor::base
