// The DNS message codec: round trips, then every way a packet from the network can be broken.
#include "mdns/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor::net::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Raw packet bytes, for packets no encoder of ours would write.
struct Packet {
  Bytes bytes;

  Packet& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // High byte first, as DNS wants it: 0x1234 is written as 12 34. u32 builds on this and writes
  // its high half first.
  Packet& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(v & 0xff); }
  Packet& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(v & 0xffff); }
  Packet& header(std::uint16_t qd, std::uint16_t an = 0, std::uint16_t ns = 0,
                 std::uint16_t ar = 0) {
    // Id and flags are zero, then come the four counts. Six fields of two bytes make 12, which is
    // why the first name in each packet starts at offset 12.
    return u16(0).u16(0).u16(qd).u16(an).u16(ns).u16(ar);
  }
  // Writes the length byte and the text, but no end of name: the caller adds u8(0) or a pointer.
  // The length is not checked, which lets a test write a label that the format forbids.
  Packet& label(std::string_view text) {
    u8(static_cast<std::uint8_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  // The two top bits mark a pointer and the other 14 hold the offset, so 12 becomes 0xc00c. The
  // offset must stay below 0x4000 or it would run into the mark.
  Packet& pointer(std::uint16_t offset) { return u16(static_cast<std::uint16_t>(0xc000 | offset)); }
  // Type TXT, class IN.
  Packet& question_tail() { return u16(kTypeTxt).u16(kClassIn); }
  // Type TXT, class IN, TTL 120, empty data.
  Packet& record_tail() { return u16(kTypeTxt).u16(kClassIn).u32(120).u16(0); }
};

// Fills all four sections and goes to the edges of the fields: a root name without labels, a label
// of 63 bytes, TTLs of 0 and 0xffffffff, empty data, and 300 bytes of data, a length that does not
// fit in one byte. The last record ends in those 300 bytes, and the truncation test relies on
// that.
DnsMessage sample_message() {
  DnsMessage m;
  m.id = 0x1234;
  m.flags = kFlagsResponse;
  m.questions = {{{"Host", "_zor-core", "_udp", "local"}, kTypeTxt, kClassIn, true},
                 {{}, kTypeAny, kClassAny, false}};
  m.answers = {{{"a", "local"}, kTypeTxt, kClassIn, true, 120, {3, 'a', 'b', 'c'}},
               {{"b", "local"}, 1, kClassIn, false, 0, {198, 18, 0, 1}}};
  m.authorities = {{{"c", "local"}, kTypeTxt, kClassIn, false, 0xffffffff, {}}};
  m.additionals = {
      {{std::string(63, 'x'), "local"}, kTypeTxt, kClassIn, true, 4500, Bytes(300, 7)}};
  return m;
}

TEST(DnsMessageTest, RoundTripKeepsEveryField) {
  const DnsMessage m = sample_message();
  auto bytes = encode_dns_message(m);
  ASSERT_TRUE(bytes);
  auto back = decode_dns_message(*bytes);
  ASSERT_TRUE(back) << dns_error_text(back.error());
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(back->is_response());
  EXPECT_EQ(back->opcode(), 0);
  EXPECT_EQ(back->rcode(), 0);
}

// Compares against bytes put together by hand, because a round trip alone would not notice an
// encoder and a decoder that share the same mistake. The question's flag, set to true here, must
// show up as the top bit of the class field.
TEST(DnsMessageTest, QueryHasTheStandardLayout) {
  DnsMessage query;
  query.questions.push_back({{"a", "local"}, kTypeTxt, kClassIn, true});
  auto bytes = encode_dns_message(query);
  ASSERT_TRUE(bytes);
  const Bytes expected =
      Packet{}.header(1).label("a").label("local").u8(0).u16(kTypeTxt).u16(0x8000 | kClassIn).bytes;
  EXPECT_EQ(*bytes, expected);
}

TEST(DnsMessageTest, EveryTruncationIsRefused) {
  auto bytes = encode_dns_message(sample_message());
  ASSERT_TRUE(bytes);
  // Starts at the empty prefix and goes up to one byte short of the whole. Even the longest prefix
  // is incomplete, since it cuts into the data of the last record.
  for (std::size_t n = 0; n < bytes->size(); ++n) {
    auto decoded = decode_dns_message(std::span(*bytes).first(n));
    ASSERT_FALSE(decoded) << "prefix of " << n << " bytes";
    EXPECT_EQ(decoded.error(), DnsError::kTruncated) << "prefix of " << n << " bytes";
  }
}

TEST(DnsMessageTest, BytesAfterTheLastRecordAreIgnored) {
  auto bytes = encode_dns_message(sample_message());
  ASSERT_TRUE(bytes);
  bytes->insert(bytes->end(), {0xde, 0xad});
  auto decoded = decode_dns_message(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, sample_message());
}

TEST(DnsMessageTest, CompressionPointers) {
  // The question's name "a.local" starts at offset 12, right after the header; the first record
  // starts at offset 25. The header announces two records; the cases that fail do so in the first.
  const Packet question = Packet{}.header(1, 2).label("a").label("local").u8(0).question_tail();
  // answer_name holds either the name expected of the last answer or the error expected of the
  // whole message.
  struct Case {
    const char* name;
    Bytes bytes;
    std::expected<DnsName, DnsError> answer_name;
  };
  // In the question, "a" takes offsets 12 and 13, "local" 14 to 19, the closing zero 20, and type
  // and class 21 to 24. So pointer(12) means "a.local" and pointer(14) just "local". In the third
  // case "y" sits at 25 and its pointer at 27, and the second record reaches "a.local" in two
  // jumps. The bytes 0x41 and 0x81 are a length of 1 with one of the two top bits set; a plain
  // label has neither and a pointer has both.
  const Case cases[] = {
      {"pointer to an earlier name",
       Packet(question).u8(0).record_tail().pointer(12).record_tail().bytes, DnsName{"a", "local"}},
      {"labels then a pointer",
       Packet(question).u8(0).record_tail().label("x").pointer(14).record_tail().bytes,
       DnsName{"x", "local"}},
      {"pointer to a name that ends in a pointer further back",
       Packet(question).label("y").pointer(12).record_tail().pointer(25).record_tail().bytes,
       DnsName{"y", "a", "local"}},
      {"pointer to itself", Packet(question).pointer(25).record_tail().bytes,
       std::unexpected(DnsError::kBadPointer)},
      {"pointer forward", Packet(question).pointer(40).record_tail().bytes,
       std::unexpected(DnsError::kBadPointer)},
      {"pointer into the header", Packet(question).pointer(4).record_tail().bytes,
       std::unexpected(DnsError::kBadPointer)},
      {"pointer cut short", Packet(question).u8(0xc0).bytes, std::unexpected(DnsError::kTruncated)},
      {"label type 0x40", Packet(question).u8(0x41).u8('a').u8(0).record_tail().bytes,
       std::unexpected(DnsError::kBadLabel)},
      {"label type 0x80", Packet(question).u8(0x81).u8('a').u8(0).record_tail().bytes,
       std::unexpected(DnsError::kBadLabel)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_dns_message(c.bytes);
    if (!c.answer_name) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.answer_name.error());
      continue;
    }
    ASSERT_TRUE(decoded) << dns_error_text(decoded.error());
    ASSERT_EQ(decoded->answers.size(), 2u);
    // The last answer is the one with the name under test; the first merely fills the place before
    // it.
    EXPECT_EQ(decoded->answers.back().name, *c.answer_name);
    // The fields after a compressed name are read from after the pointer.
    EXPECT_EQ(decoded->answers.back().ttl, 120u);
  }
}

TEST(DnsMessageTest, PointerLoopsEndWithAnError) {
  // Offset 12 points at offset 14, which points back at 12: a loop only a forward jump can make.
  const Bytes loop = Packet{}.header(1).pointer(14).pointer(12).question_tail().bytes;
  auto decoded = decode_dns_message(loop);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), DnsError::kBadPointer);

  // A pointer back to the start of its own name goes backwards, yet would read the name again.
  decoded = decode_dns_message(Packet{}.header(1).label("a").pointer(12).question_tail().bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), DnsError::kBadPointer);

  // Pointers that each go further back cannot loop, but may add up to a name that is too long.
  Packet chain = Packet{}.header(1, 20).label(std::string(20, 'a')).u8(0).question_tail();
  // Offset of the question's name, which the first record in the chain points to.
  std::uint16_t previous = 12;
  for (int i = 0; i < 20; ++i) {
    const auto here = static_cast<std::uint16_t>(chain.bytes.size());
    // Every record adds a label of 1 + 20 bytes in front of the previous name. Record n therefore
    // has a name of 21 × (n + 1) + 1 bytes: the 11th comes to 253 and still fits, the 12th to 274
    // and does not. No single label or pointer is at fault, so the decoder has to add up the
    // length across its jumps.
    chain.label(std::string(20, 'b')).pointer(previous).record_tail();
    previous = here;
  }
  decoded = decode_dns_message(chain.bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), DnsError::kNameTooLong);
}

TEST(DnsMessageTest, NameLengthLimit) {
  const std::string l63(63, 'n');
  // 3 × (1 + 63) + (1 + 61) + 1 = 255 bytes written out.
  const Bytes longest = Packet{}
                            .header(1)
                            .label(l63)
                            .label(l63)
                            .label(l63)
                            .label(std::string(61, 'n'))
                            .u8(0)
                            .question_tail()
                            .bytes;
  EXPECT_TRUE(decode_dns_message(longest));
  // Four full labels make 4 × (1 + 63) + 1 = 257 bytes, though each label on its own is allowed.
  const Bytes too_long =
      Packet{}.header(1).label(l63).label(l63).label(l63).label(l63).u8(0).question_tail().bytes;
  auto decoded = decode_dns_message(too_long);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), DnsError::kNameTooLong);
}

TEST(DnsMessageTest, CountsAreNotTrusted) {
  // Claims far more than a datagram can hold: refused before anything is read or reserved.
  auto decoded = decode_dns_message(Packet{}.header(0xffff, 0xffff, 0xffff, 0xffff).bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), DnsError::kTooManyEntries);

  // Claims more than it carries.
  decoded = decode_dns_message(Packet{}.header(0, 100).u8(0).record_tail().bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), DnsError::kTruncated);

  // The limit itself: 256 questions for the root name are read, 257 are not.
  Packet at_limit = Packet{}.header(kMaxEntries);
  for (std::size_t i = 0; i < kMaxEntries; ++i) at_limit.u8(0).question_tail();
  decoded = decode_dns_message(at_limit.bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->questions.size(), kMaxEntries);
  // The limit applies to the sum over the sections: 256 questions and one answer make 257 entries,
  // though neither count is too large alone. The entries are really written out, so the error
  // cannot come from missing bytes.
  Packet over = Packet{}.header(kMaxEntries, 1);
  for (std::size_t i = 0; i < kMaxEntries; ++i) over.u8(0).question_tail();
  over.u8(0).record_tail();
  decoded = decode_dns_message(over.bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), DnsError::kTooManyEntries);
}

TEST(DnsMessageTest, EncoderRefusesWhatNoPeerCouldRead) {
  auto with_name = [](DnsName name) {
    DnsMessage m;
    m.questions.push_back({std::move(name), kTypeTxt, kClassIn, false});
    return m;
  };
  // The name "a" takes 3 bytes and the fixed fields 10, so with the 12-byte header the message is
  // 25 bytes longer than its data. Data of 9000 bytes thus makes 9025.
  auto with_data = [](std::size_t size) {
    DnsMessage m;
    m.answers.push_back({{"a"}, kTypeTxt, kClassIn, false, 0, Bytes(size)});
    return m;
  };
  DnsMessage many;
  // The new questions have empty names, which are valid as the root name, so their number is what
  // gets refused.
  many.questions.resize(kMaxEntries + 1);
  struct Case {
    const char* name;
    DnsMessage message;
    DnsError error;
  };
  // A label of 64 bytes would set a type bit in its length byte. Data of 65,536 bytes breaks two
  // limits, its own 16-bit length and the 9000 bytes of the message, and the error must name the
  // first.
  const Case cases[] = {
      {"empty label", with_name({"a", "", "local"}), DnsError::kBadLabel},
      {"64-byte label", with_name({std::string(64, 'a')}), DnsError::kBadLabel},
      {"name of 257 bytes", with_name(DnsName(4, std::string(63, 'a'))), DnsError::kNameTooLong},
      {"record data of 65,536 bytes", with_data(65536), DnsError::kStringTooLong},
      {"too many entries", many, DnsError::kTooManyEntries},
      {"message above 9000 bytes", with_data(9000), DnsError::kMessageTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode_dns_message(c.message);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), c.error);
  }
}

TEST(DnsMessageTest, TxtStrings) {
  const std::vector<std::string> strings = {"", "ip=198.18.0.1:4433", std::string(255, 's')};
  auto data = encode_txt(strings);
  ASSERT_TRUE(data);
  // Each string costs one length byte more than its text: 0 + 1, 18 + 1 and 255 + 1, together 276.
  // The empty string still takes its byte and must come back.
  EXPECT_EQ(data->size(), 1 + 19 + 256u);
  auto back = decode_txt(*data);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, strings);

  // The last string still claims 255 bytes, but 254 are left.
  data->pop_back();
  auto cut = decode_txt(*data);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), DnsError::kTruncated);

  // 256 does not fit in the single length byte.
  auto too_long = encode_txt({std::string(256, 's')});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), DnsError::kStringTooLong);
}

// Labels are compared one by one, so "ab" is not "a" followed by "b", and a name is not equal to
// its own beginning. The last pair is Ä and ä in UTF-8: their second bytes differ by 0x20, just as
// "A" and "a" do, so folding that bit without checking for a letter would make them equal.
TEST(DnsMessageTest, NamesCompareWithoutAsciiCase) {
  EXPECT_TRUE(names_equal({"Ab", "LOCAL"}, {"aB", "local"}));
  EXPECT_FALSE(names_equal({"ab"}, {"a", "b"}));
  EXPECT_FALSE(names_equal({"ab", "local"}, {"ab"}));
  // Only ASCII letters fold.
  EXPECT_FALSE(names_equal({"\xc3\x84"}, {"\xc3\xa4"}));
}

TEST(DnsMessageTest, ErrorTexts) {
  const std::pair<DnsError, std::string_view> texts[] = {
      {DnsError::kTruncated, "message ends inside a field"},
      {DnsError::kBadLabel, "bad label length or type"},
      {DnsError::kNameTooLong, "name longer than 255 bytes"},
      {DnsError::kBadPointer, "compression pointer does not lead to an earlier name"},
      {DnsError::kTooManyEntries, "too many questions and records"},
      {DnsError::kStringTooLong, "string or record data too long"},
      {DnsError::kMessageTooLong, "message longer than 9000 bytes"},
  };
  // The wording is compared exactly, so changing a text means changing it here too.
  for (const auto& [error, text] : texts) EXPECT_EQ(dns_error_text(error), text);
}

}  // namespace
}  // namespace zor::net::mdns
