// The roster-exchange and seed-push payloads: exact layout, round trips, and refusal of every
// malformed payload as a whole.
#include "seedproof/seedproof_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zor/daemon/seedproof/seed_proof_exchange.h"

namespace zor::daemon {
namespace {

using store::Json;
using store::RosterEntry;
using store::Tombstone;

// Checks the two payload codecs byte by byte, with Payload as a second, hand-written writer of the
// same format. Layout tests compare encoder output with bytes from Payload, round-trip tests feed
// the encoder's output to the decoder, and refusal tests hand the decoder damaged bytes and expect
// no value at all. entry() and expect_same() supply and compare the roster side, and entry() has
// to agree with the texts fixed in Payload::member. The remaining tests cover the steps around the
// codec: the frame limit applied by roster_exchange_payload, and the membership index from which
// build_seed_push takes its seeds.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Builds payloads by hand, field by field.
class Payload {
 public:
  // Writes the highest byte first, so 1 becomes 00 00 00 01; the cast to one byte drops everything
  // above the eight bits wanted.
  Payload& u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(std::uint8_t(v >> shift));
    return *this;
  }
  Payload& u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(std::uint8_t(v >> shift));
    return *this;
  }
  // A field is a u32 length followed by the bytes themselves. The length counts bytes, not
  // characters: "caf\xc3\xa9" is written with length 5.
  Payload& field(std::string_view text) {
    u32(static_cast<std::uint32_t>(text.size()));
    return raw(text);
  }
  // Writes no length, so after a u32 chosen by hand it can make a field whose stated length and
  // real content disagree.
  Payload& raw(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  // Zero bytes need their own method, because a string_view made from a literal ends at the first
  // zero byte.
  Payload& zeros(std::size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  // The fields of entry("ab", subnet, <address>, 3), with the address text as given.
  Payload& member(std::string_view subnet, std::string_view address) {
    return field("ab")
        .field(subnet)
        .field("laptop")
        .field("m-1")
        .field(address)
        .field("1700000000")
        .u64(3);
  }
  // Like member(), writes no count in front. The test writes the count itself, which lets it claim
  // two tombstones and supply one.
  Payload& tombstone(std::string_view stamp) { return field("cd").field("home").field(stamp); }
  // The reference is good only while the builder lives. Tests that chain calls on a temporary
  // Payload copy the bytes within the same statement.
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The fixed label, machine id and last-seen text are the ones Payload::member writes. Change them
// in both places, or hand-built payloads no longer decode to the entries expected.
RosterEntry entry(std::string pubkey, std::string subnet, std::optional<Json> address,
                  std::uint64_t lease_epoch) {
  return RosterEntry{.pubkey_hex = std::move(pubkey),
                     .subnet = std::move(subnet),
                     .label = "laptop",
                     .machine_id = "m-1",
                     .address = std::move(address),
                     .last_seen = "1700000000",
                     .lease_epoch = lease_epoch};
}

// Addresses compare by their compact text, so key order counts.
void expect_same(const RosterSnapshot& got, const RosterSnapshot& want) {
  // The sizes must be equal before the loop indexes both lists. A failed ASSERT leaves this helper
  // only; the calling test goes on with its next case.
  ASSERT_EQ(got.members.size(), want.members.size());
  for (std::size_t i = 0; i < want.members.size(); ++i) {
    SCOPED_TRACE("member " + std::to_string(i));
    const RosterEntry& g = got.members[i];
    const RosterEntry& w = want.members[i];
    EXPECT_EQ(g.pubkey_hex, w.pubkey_hex);
    EXPECT_EQ(g.subnet, w.subnet);
    EXPECT_EQ(g.label, w.label);
    EXPECT_EQ(g.machine_id, w.machine_id);
    // Asserted before the dereference below. It also keeps an absent address apart from an address
    // that is JSON null, which are two different values in a roster.
    ASSERT_EQ(g.address.has_value(), w.address.has_value());
    if (w.address) {
      EXPECT_EQ(g.address->dump(), w.address->dump());
    }
    EXPECT_EQ(g.last_seen, w.last_seen);
    EXPECT_EQ(g.lease_epoch, w.lease_epoch);
  }
  ASSERT_EQ(got.tombstones.size(), want.tombstones.size());
  for (std::size_t i = 0; i < want.tombstones.size(); ++i) {
    SCOPED_TRACE("tombstone " + std::to_string(i));
    EXPECT_EQ(got.tombstones[i].pubkey_hex, want.tombstones[i].pubkey_hex);
    EXPECT_EQ(got.tombstones[i].subnet, want.tombstones[i].subnet);
    EXPECT_EQ(got.tombstones[i].stamp, want.tombstones[i].stamp);
  }
}

TEST(SeedProofCodecTest, RosterExchangeLayoutIsFieldByField) {
  const Bytes want = Payload()
                         .u32(1)
                         .field("ab")
                         .field("home")
                         .field("laptop")
                         .field("m-1")
                         .field(R"({"id":"ab","addrs":[]})")
                         .field("1700000000")
                         .u64(7)
                         .u32(1)
                         .field("cd")
                         .field("work")
                         .field("99")
                         .bytes();
  // Parsed from text with spaces, while the expected field has none: the encoder must write the
  // compact form and keep "id" ahead of "addrs".
  const Json address = Json::parse(R"({"id": "ab", "addrs": []})");
  EXPECT_EQ(encode_roster_exchange({entry("ab", "home", address, 7)}, {{"cd", "work", "99"}}),
            want);
}

TEST(SeedProofCodecTest, RosterExchangeRoundTrips) {
  // The cases pair values that are easily confused: no address against a JSON null, and empty
  // strings against missing ones. They also carry the largest epoch, non-ASCII text, and an object
  // whose keys are not in alphabetical order.
  const struct {
    const char* name;
    RosterSnapshot snapshot;
  } cases[] = {
      {"empty", {}},
      {"members and tombstones",
       {{entry("ab", "home", Json::parse(R"({"z": 1, "a": [true, null, "x"]})"), 1),
         entry("cd", "work", std::nullopt, kMaxU64), entry("", "", Json(nullptr), 0),
         entry("ef", "caf\xc3\xa9 \xe2\x80\x94", Json("text"), 2)},
        {{"ab", "home", "1"}, {"", "", ""}}}},
      {"tombstones only", {{}, {{"ab", "home", "1700000000000"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded =
        decode_roster_exchange(encode_roster_exchange(c.snapshot.members, c.snapshot.tombstones));
    ASSERT_TRUE(decoded.has_value());
    expect_same(*decoded, c.snapshot);
  }
}

TEST(SeedProofCodecTest, RosterExchangeAcceptsTheseEdgePayloads) {
  // These payloads are compared after decoding only, since encoding need not give the same bytes
  // back: the address with white space around it would come out compact.
  const struct {
    const char* name;
    Bytes payload;
    RosterSnapshot want;
  } cases[] = {
      {"two zero counts", Bytes(8, 0), {}},
      {"empty address field is no address",
       Payload().u32(1).member("home", "").u32(0).bytes(),
       {{entry("ab", "home", std::nullopt, 3)}, {}}},
      {"address null is a JSON null",
       Payload().u32(1).member("home", "null").u32(0).bytes(),
       {{entry("ab", "home", Json(nullptr), 3)}, {}}},
      {"address with surrounding white space",
       Payload().u32(1).member("home", " \t{\"k\": 2}\r\n").u32(0).bytes(),
       {{entry("ab", "home", Json::parse(R"({"k":2})"), 3)}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_roster_exchange(c.payload);
    ASSERT_TRUE(decoded.has_value());
    expect_same(*decoded, c.want);
  }
}

TEST(SeedProofCodecTest, RosterExchangeRefusesTheWholePayload) {
  // Decoded first to show that the well-formed shape is accepted, so that a refusal below comes
  // from the damage done in that case.
  const Bytes good = Payload().u32(1).member("home", "{}").u32(1).tombstone("5").bytes();
  ASSERT_TRUE(decode_roster_exchange(good).has_value());
  Bytes extra_byte = good;
  extra_byte.push_back(0);
  // The damage falls on counts, lengths, numbers, text and JSON in turn. For text, \xed\xa0\x80 is
  // an encoded surrogate and \xc0\xaf an overlong form, both forbidden in UTF-8. The count
  // 0xffffffff stands before just four more bytes, so the decoder has to give up when the bytes
  // run out, whatever the count promises.
  const struct {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"empty payload", {}},
      {"short member count", Bytes(3, 0)},
      {"member count 1 with no member fields", Payload().u32(1).bytes()},
      {"member count 1 with no tombstone count", Payload().u32(1).member("home", "").bytes()},
      {"zero members and no tombstone count", Payload().u32(0).bytes()},
      {"field longer than the payload", Payload().u32(1).u32(10).raw("abc").bytes()},
      {"lease epoch cut short", Payload()
                                    .u32(1)
                                    .field("ab")
                                    .field("home")
                                    .field("l")
                                    .field("m")
                                    .field("")
                                    .field("1")
                                    .zeros(4)
                                    .bytes()},
      {"pubkey not UTF-8", Payload().u32(1).field("\xff").bytes()},
      {"subnet with a surrogate", Payload().u32(1).member("\xed\xa0\x80", "").u32(0).bytes()},
      {"tombstone stamp not UTF-8", Payload().u32(0).u32(1).tombstone("\xc0\xaf").bytes()},
      {"address not JSON", Payload().u32(1).member("home", "{").u32(0).bytes()},
      {"address with trailing text", Payload().u32(1).member("home", "1 x").u32(0).bytes()},
      {"address of two values", Payload().u32(1).member("home", "1 2").u32(0).bytes()},
      {"one extra byte", extra_byte},
      {"tombstone count 2 with one tombstone", Payload().u32(0).u32(2).tombstone("5").bytes()},
      {"huge member count in a short payload", Payload().u32(0xffffffff).u32(0).bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_roster_exchange(c.payload).has_value());
  }
}

TEST(SeedProofCodecTest, AddressThatCannotBeWrittenAsJsonGoesAsNone) {
  // The byte \xff cannot occur in UTF-8, so this string has no valid JSON text. The encoder gives
  // up the address alone; the member itself must still arrive.
  auto decoded = decode_roster_exchange(
      encode_roster_exchange({entry("ab", "home", Json("bad \xff text"), 1)}, {}));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->members.size(), 1u);
  EXPECT_FALSE(decoded->members[0].address.has_value());
}

TEST(SeedProofCodecTest, SnapshotTooLargeForOneFrameIsSentEmpty) {
  // The encoding of one member without tombstones, both counts included. Its size is the base from
  // which the label is padded below.
  const Bytes fixed_part = encode_roster_exchange({entry("ab", "home", std::nullopt, 1)}, {});
  // Each added label character adds one byte, so the member and the two counts together take
  // exactly `size` bytes. The tombstone comes on top of that. `size` must not be below the fixed
  // part, or the subtraction wraps around.
  auto snapshot_of_size = [&](std::size_t size) {
    RosterEntry member = entry("ab", "home", std::nullopt, 1);
    member.label += std::string(size - fixed_part.size(), 'x');
    return RosterSnapshot{{member}, {{"cd", "home", "1"}}};
  };
  // Three length prefixes of 4 bytes, then "cd", "home" and "1": 12 + 2 + 4 + 1 = 19 bytes.
  const std::size_t tombstone_size = 3 * 4 + 2 + 4 + 1;

  // Lands exactly on the limit, which still counts as fitting: the payload must be the plain
  // encoding, unchanged.
  const RosterSnapshot fits = snapshot_of_size(SEEDPROOF_FRAME_MAX - tombstone_size);
  const Bytes fitting = roster_exchange_payload(fits);
  EXPECT_EQ(fitting.size(), SEEDPROOF_FRAME_MAX);
  EXPECT_EQ(fitting, encode_roster_exchange(fits.members, fits.tombstones));

  // One byte more and the whole snapshot is replaced by two zero counts, which the peer decodes as
  // a valid empty roster. Nothing is cut down to fit, and the small tombstone goes too.
  const RosterSnapshot too_large = snapshot_of_size(SEEDPROOF_FRAME_MAX - tombstone_size + 1);
  EXPECT_EQ(roster_exchange_payload(too_large), Bytes(8, 0));
}

TEST(SeedProofCodecTest, SeedPushLayoutAndRoundTrip) {
  // Seeds of 20, 0 and 3 bytes all pass, so the codec itself sets no seed length.
  const std::vector<SeedPushEntry> entries{
      {"home", Bytes(20, 0xab), 2}, {"", {}, 0}, {"caf\xc3\xa9", Bytes{1, 2, 3}, kMaxU64}};
  const Bytes encoded = encode_seed_push(entries);
  EXPECT_EQ(encoded, Payload()
                         .u32(3)
                         .field("home")
                         .field(std::string(20, '\xab'))
                         .u64(2)
                         .field("")
                         .field("")
                         .u64(0)
                         .field("caf\xc3\xa9")
                         .field("\x01\x02\x03")
                         .u64(kMaxU64)
                         .bytes());
  EXPECT_EQ(decode_seed_push(encoded), entries);
}

TEST(SeedProofCodecTest, SeedPushDecoding) {
  const Bytes one = Payload().u32(1).field("home").field("seed").u64(4).bytes();
  Bytes extra_byte = one;
  extra_byte.push_back(0);
  const struct {
    const char* name;
    Bytes payload;
    // No value means the payload is refused, while an empty list is a valid push of nothing. Four
    // zero bytes give the second, an empty payload the first.
    std::optional<std::vector<SeedPushEntry>> want;
  } cases[] = {
      {"four zero bytes", Bytes(4, 0), std::vector<SeedPushEntry>{}},
      {"one entry", one, std::vector<SeedPushEntry>{{"home", Bytes{'s', 'e', 'e', 'd'}, 4}}},
      {"empty payload", {}, std::nullopt},
      {"count 1 with no entry", Payload().u32(1).bytes(), std::nullopt},
      {"name not UTF-8", Payload().u32(1).field("\xfe").field("s").u64(1).bytes(), std::nullopt},
      {"seed cut short", Payload().u32(1).field("home").u32(20).raw("abc").bytes(), std::nullopt},
      {"epoch cut short", Payload().u32(1).field("home").field("s").zeros(3).bytes(), std::nullopt},
      {"one extra byte", extra_byte, std::nullopt},
      {"huge count in a short payload", Payload().u32(0xffffffff).bytes(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_seed_push(c.payload), c.want);
  }
}

TEST(SeedProofCodecTest, SeedPushCarriesCurrentSeedsOfToveledSubnetsInOrder) {
  // "a" has a previous seed so that the test can show it is left out of the push; "c" is held but
  // not asked for.
  const MembershipIndex index = make_membership_index({
      {.name = "a", .seed = Bytes(20, 1), .previous = PreviousSeed{Bytes(20, 9), 4}, .epoch = 5},
      {.name = "b", .seed = Bytes(20, 2), .previous = std::nullopt, .epoch = 1},
      {.name = "c", .seed = Bytes(20, 3), .previous = std::nullopt, .epoch = 1},
  });
  // The result follows the order of the names given, not that of the index, and a name the index
  // does not hold is skipped without an error.
  EXPECT_EQ(build_seed_push({"b", "missing", "a"}, index),
            (std::vector<SeedPushEntry>{{"b", Bytes(20, 2), 1}, {"a", Bytes(20, 1), 5}}));
  EXPECT_TRUE(build_seed_push({}, index).empty());
}

TEST(SeedProofCodecTest, LaterMembershipOfTheSameNameWins) {
  const MembershipIndex index = make_membership_index({
      {.name = "a", .seed = Bytes(20, 1), .previous = std::nullopt, .epoch = 1},
      {.name = "a", .seed = Bytes(20, 2), .previous = std::nullopt, .epoch = 2},
  });
  // Both memberships are called "a", so one entry remains, and it must hold the second seed rather
  // than the first.
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index.at("a").seed, Bytes(20, 2));
}

}  // namespace
}  // namespace zor::daemon
