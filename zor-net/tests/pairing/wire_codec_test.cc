/*
 * Pins the pairing message codec to exact bytes, then checks what its decoder accepts and refuses.
 * Encoders are first compared with literal hex or payloads built field by field, so the round
 * trips that follow cannot hide a layout mistake shared by both directions. Hello, Spake1 and
 * Confirm payloads come from the test joiner, the other kinds from the codec's own encoders. Error
 * cases are raw payloads, and they compare the full error text, so a reworded message fails here
 * too.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/hex_bytes.h"
#include "support/payload_builder.h"
#include "zor/testkit/test_joiner.h"
#include "zor/net/pairing/wire.h"

namespace zor::net::pairing {
namespace {

using testing::hex_bytes;

using Payload = testing::PayloadBuilder;

// The payload bits of C0 AF give 0x00 << 6 | 0x2F, the code of '/'. UTF-8 forbids this longer
// form, so a decoder that merely combines the bits would wrongly accept it.
const std::string kNotUtf8 = "\xC0\xAF";  // an overlong '/'

TEST(PairWireEncode, FixedPayloadsByteForByte) {
  // Tag 0, one reason byte, then the value with its high byte first: 1 + 1 + 8 = 10 bytes. The
  // value's eight bytes all differ, so a swapped byte order shows.
  EXPECT_EQ(encode_abort(2, 0x0102030405060708), hex_bytes("00020102030405060708"));
  EXPECT_EQ(encode_announce(0xfffffffffffffffe), hex_bytes("02fffffffffffffffe"));
  EXPECT_EQ(encode_done(true), hex_bytes("0601"));
  EXPECT_EQ(encode_done(false), hex_bytes("0600"));

  WireTag tag;
  tag.fill(0xab);
  // The message and the tag use different fill bytes, so exchanging the two fields would fail the
  // comparison. The size is 1 for the kind, 4 for the length, 33 for the message and 32 for the
  // tag, 70 in all; the tag has a fixed size and carries no length.
  const proto::Bytes spake2 = encode_spake2(proto::Bytes(33, 0x42), tag);
  EXPECT_EQ(spake2.size(), 70u);
  EXPECT_EQ(spake2, Payload{}.u8(4).u32(33).fill(33, 0x42).fill(32, 0xab).bytes);

  SubnetSeed seed;
  seed.fill(0x5e);
  // Both empty lists still cost a zero u32 each, which makes 1 + 20 + 8 + 4 + 4 = 37 bytes. The
  // decoder also takes the form without them, but the encoder must write them.
  const proto::Bytes empty_seed = encode_seed(seed, 9, {}, {});
  EXPECT_EQ(empty_seed.size(), 37u);
  EXPECT_EQ(empty_seed, Payload{}.u8(7).fill(20, 0x5e).u64(9).u32(0).u32(0).bytes);
}

TEST(PairWireDecode, RoundTripsEveryKind) {
  WireTag tag;
  tag.fill(0x3c);
  SubnetSeed seed;
  seed.fill(0x11);

  auto abort = decode_pair_message(encode_abort(5, 77));
  ASSERT_TRUE(abort.has_value());
  // get_if gives null for another kind, so this must stop the test before the lines below
  // dereference the pointer.
  ASSERT_NE(abort->get_if<PairMessage::Abort>(), nullptr);
  EXPECT_EQ(abort->get_if<PairMessage::Abort>()->reason, 5);
  EXPECT_EQ(abort->get_if<PairMessage::Abort>()->value, 77u);

  auto announce = decode_pair_message(encode_announce(12345));
  ASSERT_TRUE(announce.has_value());
  ASSERT_EQ(announce->kind(), PairMessage::Kind::Announce);
  EXPECT_EQ(announce->get_if<PairMessage::Announce>()->epoch, 12345u);

  auto spake2 = decode_pair_message(encode_spake2(proto::Bytes{1, 2, 3}, tag));
  ASSERT_TRUE(spake2.has_value());
  ASSERT_EQ(spake2->kind(), PairMessage::Kind::Spake2);
  EXPECT_EQ(spake2->get_if<PairMessage::Spake2>()->msg, (proto::Bytes{1, 2, 3}));
  EXPECT_EQ(spake2->get_if<PairMessage::Spake2>()->tag, tag);

  for (bool ok : {true, false}) {
    auto done = decode_pair_message(encode_done(ok));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->get_if<PairMessage::Done>()->ok, ok);
  }

  auto seed_msg = decode_pair_message(encode_seed(seed, 3, {}, {}));
  ASSERT_TRUE(seed_msg.has_value());
  ASSERT_EQ(seed_msg->kind(), PairMessage::Kind::Seed);
  EXPECT_EQ(seed_msg->get_if<PairMessage::Seed>()->seed, seed);
  EXPECT_EQ(seed_msg->get_if<PairMessage::Seed>()->epoch, 3u);

  // The joiner's three messages, as the test joiner writes them.
  auto hello = decode_pair_message(testkit::encode_hello("home", 99, JoinerIntro{"box", "m-1"}));
  ASSERT_TRUE(hello.has_value());
  const auto* h = hello->get_if<PairMessage::Hello>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->subnet, "home");
  EXPECT_EQ(h->step, 99u);
  // The intro is optional in a Hello, so this comparison also fails when the decoder drops it.
  EXPECT_EQ(h->intro, (JoinerIntro{"box", "m-1"}));

  auto spake1 = decode_pair_message(testkit::encode_spake1(proto::Bytes(33, 0x41)));
  ASSERT_TRUE(spake1.has_value());
  EXPECT_EQ(spake1->get_if<PairMessage::Spake1>()->msg, proto::Bytes(33, 0x41));

  auto confirm = decode_pair_message(testkit::encode_confirm(tag));
  ASSERT_TRUE(confirm.has_value());
  EXPECT_EQ(confirm->get_if<PairMessage::Confirm>()->tag, tag);
}

TEST(PairWireDecode, LenientForms) {
  // A Done byte other than 0 or 1 is true.
  auto done = decode_pair_message(hex_bytes("0602"));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->get_if<PairMessage::Done>()->ok);

  // A Hello without a tail has no intro.
  auto bare = decode_pair_message(testkit::encode_hello("home", 1));
  ASSERT_TRUE(bare.has_value());
  // Absent and empty differ: no tail decodes to nullopt, while a tail with two empty texts, as
  // tested next, decodes to an intro holding empty strings.
  EXPECT_EQ(bare->get_if<PairMessage::Hello>()->intro, std::nullopt);

  // Bytes after the last field are ignored, whatever the kind.
  proto::Bytes hello = testkit::encode_hello("home", 1, JoinerIntro{"", ""});
  // The extra byte follows a complete intro. Had it followed a bare Hello, it would be the start
  // of an intro that is cut short.
  hello.push_back(0xee);
  auto trailing = decode_pair_message(hello);
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(trailing->get_if<PairMessage::Hello>()->intro, (JoinerIntro{"", ""}));
  proto::Bytes announce = encode_announce(4);
  announce.insert(announce.end(), {1, 2, 3});
  ASSERT_TRUE(decode_pair_message(announce).has_value());

  // A Seed that stops after its epoch (29 bytes) has an empty roster.
  auto short_seed = decode_pair_message(Payload{}.u8(7).fill(20, 1).u64(8).bytes);
  ASSERT_TRUE(short_seed.has_value());
  EXPECT_TRUE(short_seed->get_if<PairMessage::Seed>()->members.empty());
  EXPECT_TRUE(short_seed->get_if<PairMessage::Seed>()->tombstones.empty());

  // The largest field length is allowed.
  auto big = decode_pair_message(Payload{}.u8(3).u32(65536).fill(65536, 9).bytes);
  // 65536 is the last accepted length; the error table below holds the first refused one, 65537.
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->get_if<PairMessage::Spake1>()->msg.size(), 65536u);
}

TEST(PairWireDecode, ProtocolErrors) {
  struct Row {
    const char* name;
    proto::Bytes payload;
    std::string text;
  };
  // Several rows sit one byte from a valid message: 31 of 32 tag bytes, 19 of 20 seed bytes, 7 of
  // 8 epoch bytes. The row with length 65537 carries no field bytes at all, so it also fixes the
  // order of checks: the range is tested before the missing bytes are noticed.
  const Row rows[] = {
      {"empty payload", {}, "frame truncated"},
      {"tag 8", {8}, "unknown frame tag 8"},
      {"tag 255", {255}, "unknown frame tag 255"},
      {"Confirm without its tag", {5}, "frame truncated"},
      {"Abort without its value", {0, 1}, "frame truncated"},
      {"Announce one byte short", Payload{}.u8(2).fill(7, 0).bytes, "frame truncated"},
      {"Spake1 shorter than its length", Payload{}.u8(3).u32(10).fill(3, 0).bytes,
       "frame truncated"},
      {"Spake1 length 65537", Payload{}.u8(3).u32(65537).bytes, "field length out of range"},
      {"Spake2 without its tag", Payload{}.u8(4).text("m").fill(31, 0).bytes, "frame truncated"},
      {"Hello without its step", Payload{}.u8(1).text("home").bytes, "frame truncated"},
      {"Hello subnet not utf-8", Payload{}.u8(1).text(kNotUtf8).u64(1).bytes,
       "subnet name not utf-8"},
      {"Hello label without machine id", Payload{}.u8(1).text("home").u64(1).text("box").bytes,
       "frame truncated"},
      {"Hello label not utf-8", Payload{}.u8(1).text("home").u64(1).text(kNotUtf8).text("m").bytes,
       "intro label not utf-8"},
      {"Hello machine id not utf-8",
       Payload{}.u8(1).text("home").u64(1).text("box").text(kNotUtf8).bytes,
       "intro machine id not utf-8"},
      {"Seed shorter than its seed", Payload{}.u8(7).fill(19, 0).bytes, "frame truncated"},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, as the assertions below are the same for each row. A
    // failed ASSERT leaves the whole test, so later rows are then not run.
    SCOPED_TRACE(row.name);
    auto decoded = decode_pair_message(row.payload);
    ASSERT_FALSE(decoded.has_value());
    ASSERT_EQ(decoded.error().kind(), PairError::Kind::Protocol);
    EXPECT_EQ(decoded.error().to_string(), "pairing wire protocol error: " + row.text);
  }
}

TEST(PairWireMessages, KindNamesAndUnexpectedMessage) {
  // One row for each of the eight kinds. Fields are zero or empty where possible, which shows that
  // the name depends on the kind byte alone and that an empty Spake1 or Spake2 message still
  // decodes.
  const std::pair<proto::Bytes, std::string_view> rows[] = {
      {testkit::encode_hello("s", 0), "Hello"},        {encode_announce(0), "Announce"},
      {testkit::encode_spake1({}), "Spake1"},          {encode_spake2({}, WireTag{}), "Spake2"},
      {testkit::encode_confirm(WireTag{}), "Confirm"}, {encode_done(true), "Done"},
      {encode_seed(SubnetSeed{}, 0, {}, {}), "Seed"},  {encode_abort(1, 0), "Abort"},
  };
  for (const auto& [payload, name] : rows) {
    SCOPED_TRACE(std::string(name));
    auto decoded = decode_pair_message(payload);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(pair_kind_name(*decoded), name);
  }
  // Any decoded message would do here; the text must name both the kind that was awaited and the
  // one that came.
  auto abort = decode_pair_message(encode_abort(4, 0));
  ASSERT_TRUE(abort.has_value());
  EXPECT_EQ(unexpected_message("Hello", *abort).to_string(),
            "pairing wire protocol error: expected Hello, got Abort");
}

}  // namespace
}  // namespace zor::net::pairing
