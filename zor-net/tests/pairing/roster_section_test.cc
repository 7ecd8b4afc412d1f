/*
 * Tests how the members and tombstones of a Seed message are written and read back. Some tests
 * send entries through encode_seed and decode them again, while others build payload bytes by hand
 * to reach forms the encoder would not produce. Both routes end in decode_seed, which yields the
 * Seed or the protocol error whose text the tests compare. A member travels as pubkey, label,
 * machine id, address, last seen and lease epoch, in that order, and the tombstones follow the
 * members.
 */
#include "zor/net/pairing/roster_section.h"

#include <gtest/gtest.h>

#include <string>

#include "support/payload_builder.h"
#include "zor/net/pairing/wire.h"

namespace zor::net::pairing {
namespace {

using Payload = testing::PayloadBuilder;
using store::Json;
using store::RosterEntry;
using store::Tombstone;

// The bytes follow the three-byte UTF-8 pattern but encode U+D800, which UTF-8 forbids, so a check
// of bit patterns alone would let them through.
const std::string kNotUtf8 = "\xED\xA0\x80";  // a UTF-16 surrogate

// A Seed payload whose roster section the caller appends.
Payload seed_head() { return Payload{}.u8(7).fill(20, 0x5e).u64(4); }

// Payloads passed here must carry the Seed type, because the result of get_if is dereferenced
// directly.
std::expected<PairMessage::Seed, PairError> decode_seed(const proto::Bytes& payload) {
  auto decoded = decode_pair_message(payload);
  if (!decoded) return std::unexpected(decoded.error());
  return *decoded->get_if<PairMessage::Seed>();
}

TEST(RosterSection, RoundTripDropsSubnetAndKeepsAddressKeyOrder) {
  Json address = Json::object();
  // The keys go in as z, then a, so a JSON type that sorts its keys would fail the dump comparison
  // below.
  address["z"] = 1;
  address["a"] = Json::array({true, nullptr, "x"});
  const std::vector<RosterEntry> members = {
      {"aa", "home", "laptop", "m-1", address, "1700000000", 3},
      {"bb", "home", "", "", std::nullopt, "", 0xffffffffffffffff},
  };
  const std::vector<Tombstone> tombstones = {{"cc", "home", "1700000000123"}};

  auto seed = decode_seed(encode_seed(SubnetSeed{}, 4, members, tombstones));
  ASSERT_TRUE(seed.has_value());
  ASSERT_EQ(seed->members.size(), 2u);
  const RosterEntry& first = seed->members[0];
  EXPECT_EQ(first.pubkey_hex, "aa");
  // The subnet is not sent for each entry, so "home" comes back empty and the receiver has to
  // supply the name.
  EXPECT_EQ(first.subnet, "");
  EXPECT_EQ(first.label, "laptop");
  EXPECT_EQ(first.machine_id, "m-1");
  ASSERT_TRUE(first.address.has_value());
  EXPECT_EQ(first.address->dump(), R"({"z":1,"a":[true,null,"x"]})");
  EXPECT_EQ(first.last_seen, "1700000000");
  EXPECT_EQ(first.lease_epoch, 3u);
  EXPECT_EQ(seed->members[1].address, std::nullopt);
  EXPECT_EQ(seed->members[1].lease_epoch, 0xffffffffffffffffu);
  ASSERT_EQ(seed->tombstones.size(), 1u);
  EXPECT_EQ(seed->tombstones[0].pubkey_hex, "cc");
  EXPECT_EQ(seed->tombstones[0].subnet, "");
  EXPECT_EQ(seed->tombstones[0].stamp, "1700000000123");
}

TEST(RosterSection, AddressIsCompactJsonOnTheWire) {
  Json address = Json::object();
  address["id"] = "ab";
  address["addrs"] = Json::array({"127.0.0.1:9"});
  const proto::Bytes payload =
      encode_seed(SubnetSeed{}, 4, {{"k", "home", "l", "m", address, "t", 1}}, {});
  const std::string text(payload.begin(), payload.end());
  // Searching the raw payload proves that the address has no added spaces and keeps id before
  // addrs, which a decode and compare would not show.
  EXPECT_NE(text.find(R"({"id":"ab","addrs":["127.0.0.1:9"]})"), std::string::npos);
}

TEST(RosterSection, UnserialisableAddressTravelsAsNone) {
  // A lone 0xFF byte is not UTF-8, so this string has no valid JSON text. The member is still
  // sent, merely without its address, and one bad address does not cost the whole seed.
  const Json address = std::string("\xFF");
  auto seed =
      decode_seed(encode_seed(SubnetSeed{}, 4, {{"k", "s", "l", "m", address, "t", 1}}, {}));
  ASSERT_TRUE(seed.has_value());
  ASSERT_EQ(seed->members.size(), 1u);
  EXPECT_EQ(seed->members[0].address, std::nullopt);
}

// Leaves the payload open after the member, so each caller must append the tombstone count, here
// u32(0).
Payload member_with_address(std::string_view address_bytes) {
  return seed_head().u32(1).text("k").text("l").text("m").text(address_bytes).text("t").u64(1);
}

// An empty address field means no address, while the text "null" is an address that holds JSON
// null; the two must stay distinct. Whitespace around the value is accepted.
TEST(RosterSection, AddressForms) {
  auto none = decode_seed(member_with_address("").u32(0).bytes);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->members[0].address, std::nullopt);

  auto null_value = decode_seed(member_with_address("null").u32(0).bytes);
  ASSERT_TRUE(null_value.has_value());
  ASSERT_TRUE(null_value->members[0].address.has_value());
  EXPECT_TRUE(null_value->members[0].address->is_null());

  auto spaced = decode_seed(member_with_address(" \t{}\r\n").u32(0).bytes);
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->members[0].address, Json::object());

  // In turn these are trailing text after a complete value, an unclosed array, a cut-off literal
  // and a string with invalid UTF-8. All must give the same error.
  for (std::string_view bad : {"{}x", "[1,", "nul", "\"\xFF\""}) {
    SCOPED_TRACE(std::string(bad));
    auto decoded = decode_seed(member_with_address(bad).u32(0).bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().to_string(), "pairing wire protocol error: roster address not json");
  }
}

TEST(RosterSection, FieldErrors) {
  struct Row {
    const char* name;
    proto::Bytes payload;
    std::string text;
  };
  // The address stays empty here, so the JSON check cannot fail before the text field under test
  // is reached.
  auto member = [](std::string_view pubkey, std::string_view label, std::string_view machine,
                   std::string_view seen) {
    return seed_head().u32(1).text(pubkey).text(label).text(machine).text("").text(seen).u64(1);
  };
  // With zero members the tombstone count follows at once, and a failure can be traced to the
  // tombstone fields.
  auto tombstone = [](std::string_view pubkey, std::string_view stamp) {
    return seed_head().u32(0).u32(1).text(pubkey).text(stamp);
  };
  // Counts of 0xffffffff with nothing behind them must end as a truncated frame, so a count cannot
  // be trusted as a size to reserve. Seven bytes leave the lease epoch one short of its eight. The
  // length 65537 also has no bytes behind it, yet the range error is expected, which shows that
  // the limit is tested before the remaining size.
  const Row rows[] = {
      {"member pubkey", member(kNotUtf8, "", "", "").u32(0).bytes, "roster pubkey not utf-8"},
      {"member label", member("", kNotUtf8, "", "").u32(0).bytes, "roster label not utf-8"},
      {"member machine id", member("", "", kNotUtf8, "").u32(0).bytes,
       "roster machine_id not utf-8"},
      {"member last seen", member("", "", "", kNotUtf8).u32(0).bytes, "roster last_seen not utf-8"},
      {"tombstone pubkey", tombstone(kNotUtf8, "").bytes, "tombstone pubkey not utf-8"},
      {"tombstone stamp", tombstone("", kNotUtf8).bytes, "tombstone stamp not utf-8"},
      {"member count beyond the payload", seed_head().u32(0xffffffff).bytes, "frame truncated"},
      {"tombstone count beyond the payload", seed_head().u32(0).u32(0xffffffff).bytes,
       "frame truncated"},
      {"member without lease epoch",
       seed_head().u32(1).text("k").text("l").text("m").text("").text("t").fill(7, 0).bytes,
       "frame truncated"},
      {"no tombstone count", seed_head().u32(0).bytes, "frame truncated"},
      {"address length 65537", seed_head().u32(1).text("k").text("l").text("m").u32(65537).bytes,
       "field length out of range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_seed(row.payload);
    ASSERT_FALSE(decoded.has_value());
    ASSERT_EQ(decoded.error().kind(), PairError::Kind::Protocol);
    EXPECT_EQ(decoded.error().to_string(), "pairing wire protocol error: " + row.text);
  }
}

}  // namespace
}  // namespace zor::net::pairing
