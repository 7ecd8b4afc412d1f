// The bounded table of a relay path's stand-ins: which datagrams may earn one, which entry makes
// room for a new key, and that what the relay says about keys stays inside the table.
#include "quic/relay/stand_in_table.h"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <vector>

namespace zor::quic::testing {
namespace {

using detail::StandInTable;

PublicKeyBytes key_of(std::uint8_t n) {
  PublicKeyBytes key{};
  key.fill(n);
  return key;
}

std::vector<std::uint8_t> datagram(std::uint8_t first, std::uint32_t version, std::size_t size) {
  std::vector<std::uint8_t> out(size, 0);
  out[0] = first;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(version >> (24 - 8 * i));
  return out;
}

TEST(StandInTableTest, OnlyAnInitialOfOurVersionInAFullSizeDatagramStartsAConnection) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool starts;
  };
  const Row rows[] = {
      {"initial", datagram(0xc3, NGTCP2_PROTO_VER_V1, 1200), true},
      {"initial, larger", datagram(0xc0, NGTCP2_PROTO_VER_V1, 1452), true},
      {"initial, short datagram", datagram(0xc3, NGTCP2_PROTO_VER_V1, 1199), false},
      {"handshake packet", datagram(0xe3, NGTCP2_PROTO_VER_V1, 1200), false},
      {"0-RTT packet", datagram(0xd3, NGTCP2_PROTO_VER_V1, 1200), false},
      {"other version", datagram(0xc3, 0x6b3343cf, 1200), false},
      {"version negotiation", datagram(0xc3, 0, 1200), false},
      {"fixed bit clear", datagram(0x83, NGTCP2_PROTO_VER_V1, 1200), false},
      {"short header", datagram(0x43, NGTCP2_PROTO_VER_V1, 1200), false},
      {"forty bytes", std::vector<std::uint8_t>(40, 0x40), false},
      {"empty", {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detail::starts_connection(row.bytes), row.starts);
  }
}

TEST(StandInTableTest, TheEntryIdleLongestMakesRoomAndHeldOnesNever) {
  StandInTable table(7, 3);
  const auto a = table.make(key_of(1));
  const auto b = table.make(key_of(2));
  const auto c = table.make(key_of(3));
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->to_endpoint(), b->to_endpoint());
  const auto again = table.make(key_of(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->to_endpoint(), a->to_endpoint()) << "a key keeps its stand-in";
  ASSERT_NE(table.key_of(b->to_endpoint()), nullptr);
  EXPECT_EQ(*table.key_of(b->to_endpoint()), key_of(2));
  EXPECT_EQ(table.key_of(StandInTable::address(8, 2)), nullptr) << "another path's address";

  // Key 1 was used last and key 2 is held: key 3 goes for key 4.
  table.hold(b->to_endpoint());
  EXPECT_TRUE(table.any_held());
  const auto d = table.make(key_of(4));
  ASSERT_TRUE(d);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(table.use(key_of(3)));
  EXPECT_EQ(table.key_of(c->to_endpoint()), nullptr);
  EXPECT_NE(d->to_endpoint(), c->to_endpoint()) << "a freed stand-in is not handed on at once";

  // With every entry held, no key gets one; a let-go entry is the next to go.
  table.hold(a->to_endpoint());
  table.hold(d->to_endpoint());
  EXPECT_FALSE(table.make(key_of(5)));
  table.let_go(a->to_endpoint());
  ASSERT_TRUE(table.make(key_of(5)));
  EXPECT_FALSE(table.use(key_of(1)));
  EXPECT_TRUE(table.use(key_of(2)) && table.use(key_of(4)));
}

TEST(StandInTableTest, GoneIsKeptOnlyForKeysWithAnEntryAndGoesWithIt) {
  StandInTable table(1, 2);
  for (std::uint8_t n = 10; n < 200; ++n) EXPECT_FALSE(table.set_gone(key_of(n)));
  EXPECT_EQ(table.size(), 0u);

  ASSERT_TRUE(table.make(key_of(1)) && table.make(key_of(2)));
  EXPECT_TRUE(table.set_gone(key_of(1)));
  EXPECT_TRUE(table.gone(key_of(1)));
  EXPECT_FALSE(table.gone(key_of(2)));
  table.forget_gone(key_of(1));
  EXPECT_FALSE(table.gone(key_of(1)));
  table.set_gone(key_of(1));
  table.set_gone(key_of(2));
  table.forget_all_gone();
  EXPECT_FALSE(table.gone(key_of(1)) || table.gone(key_of(2)));

  // An evicted key forgets what was said about it.
  table.set_gone(key_of(1));
  ASSERT_TRUE(table.make(key_of(3)));
  ASSERT_TRUE(table.make(key_of(1)));
  EXPECT_FALSE(table.gone(key_of(1)));
}

}  // namespace
}  // namespace zor::quic::testing
