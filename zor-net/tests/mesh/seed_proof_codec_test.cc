/*
 * Pins the byte format of the seed proof messages from both sides: what the encoder writes, down
 * to exact bytes, and what the decoder accepts or refuses. A payload is one tag byte, 0 to 3, then
 * a body: 32 bytes for the two fixed forms, a nonce and a counted list of names for a hello, a
 * counted list of 40-byte entries for proofs. Valid messages go through the encoder and back,
 * while malformed ones are built by hand or by damaging an encoded message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zor/net/mesh/seed_proof.h"

namespace zor::net::mesh {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Ascending bytes, so that a shifted or reordered nonce shows up: 0x40 gives 0x40 to 0x5f.
Nonce nonce_of(std::uint8_t first) {
  Nonce n;
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(first + i);
  return n;
}

ProofTag tag_of(std::uint8_t fill) {
  ProofTag t;
  t.fill(fill);
  return t;
}

SeedProofMessage hello(std::vector<std::string> names) {
  return SeedProofMessage{SeedProofMessage::Hello{nonce_of(0x40), std::move(names)}};
}

SeedProofMessage proofs(std::vector<ProofEntry> entries) {
  return SeedProofMessage{SeedProofMessage::Proofs{std::move(entries)}};
}

// Most significant byte first: 5 becomes 0, 0, 0, 5. `shift` must be signed, since the loop ends
// when it drops below zero.
void append_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A hello body header (tag, nonce, count) followed by whatever the row adds.
Bytes hello_header(std::uint32_t count) {
  // 2 is the tag of a hello. The count is written as given, with no check against the names that
  // follow, so a row can claim more than it holds.
  Bytes out{2};
  const Nonce n = nonce_of(0);
  out.insert(out.end(), n.begin(), n.end());
  append_be32(out, count);
  return out;
}

void append_name(Bytes& out, std::string_view name) {
  append_be32(out, static_cast<std::uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

TEST(SeedProofCodecTest, RoundTripsEveryVariant) {
  const std::string cafe = "caf\xc3\xa9";  // five bytes, four characters
  struct Case {
    const char* name;
    SeedProofMessage message;
    std::size_t encoded_size;
  };
  // Sizes are spelled out as sums. A hello is 1 tag + 32 nonce + 4 count = 37 bytes, and each name
  // adds a 4-byte length and its bytes: "b", "a", "", "b" give 37 + 16 + 3 = 56. Proofs are 1 + 4
  // bytes plus 40 per entry, an 8-byte number and a 32-byte tag.
  const Case cases[] = {
      {"fixed 0", SeedProofMessage{SeedProofMessage::Fixed0{tag_of(0xa0)}}, 33},
      {"fixed 1", SeedProofMessage{SeedProofMessage::Fixed1{tag_of(0xa1)}}, 33},
      {"hello without names", hello({}), 37},
      {"hello with one name", hello({"home"}), 37 + 4 + 4},
      {"hello keeps order, duplicates and empty names", hello({"b", "a", "", "b"}), 37 + 4 * 4 + 3},
      {"hello with a non-ASCII name", hello({cafe}), 37 + 4 + 5},
      {"proofs without entries", proofs({}), 5},
      {"proofs with one entry", proofs({{7, tag_of(1)}}), 45},
      {"proofs with two entries", proofs({{~std::uint64_t{0}, tag_of(2)}, {0, tag_of(3)}}), 85},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes encoded = encode_seed_proof_message(c.message);
    EXPECT_EQ(encoded.size(), c.encoded_size);
    const auto decoded = decode_seed_proof_message(encoded);
    ASSERT_TRUE(decoded.has_value());
    // Equality of the whole message also covers the order of names, which the size check cannot
    // see.
    EXPECT_EQ(*decoded, c.message);
  }
}

TEST(SeedProofCodecTest, EmptyFormsAreExactBytes) {
  Bytes expected_hello{2};
  const Nonce n = nonce_of(0x40);
  expected_hello.insert(expected_hello.end(), n.begin(), n.end());
  expected_hello.insert(expected_hello.end(), {0, 0, 0, 0});
  EXPECT_EQ(encode_seed_proof_message(hello({})), expected_hello);
  EXPECT_EQ(encode_seed_proof_message(proofs({})), (Bytes{3, 0, 0, 0, 0}));
}

TEST(SeedProofCodecTest, NumbersAreBigEndian) {
  // Eight different bytes in the number, so any other byte order gives a different encoding.
  const Bytes encoded = encode_seed_proof_message(proofs({{0x0102030405060708, tag_of(0xee)}}));
  Bytes expected{3, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8};
  expected.insert(expected.end(), 32, 0xee);
  EXPECT_EQ(encoded, expected);

  const Bytes named = encode_seed_proof_message(hello({"caf\xc3\xa9"}));
  // Skips the tag and the 32 nonce bytes, leaving the name count, the name's length in bytes (5,
  // not 4 characters) and the name.
  const Bytes tail(named.begin() + 33, named.end());
  EXPECT_EQ(tail, (Bytes{0, 0, 0, 1, 0, 0, 0, 5, 'c', 'a', 'f', 0xc3, 0xa9}));
}

// The limit of two entries is the decoder's alone. The payload is otherwise well formed, 5 + 120 =
// 125 bytes with a matching count, so the refusal can only come from the number of entries.
TEST(SeedProofCodecTest, EncoderWritesThreeEntriesTheDecoderRefuses) {
  const Bytes encoded =
      encode_seed_proof_message(proofs({{1, tag_of(1)}, {2, tag_of(2)}, {3, tag_of(3)}}));
  EXPECT_EQ(encoded.size(), 5u + 3 * 40);
  EXPECT_EQ(encoded[4], 3);
  EXPECT_FALSE(decode_seed_proof_message(encoded).has_value());
}

TEST(SeedProofCodecTest, RefusesMalformedPayloads) {
  auto with_extra_byte = [](const SeedProofMessage& m) {
    Bytes out = encode_seed_proof_message(m);
    out.push_back(0);
    return out;
  };
  // Tag and body length are free, so the same builder gives bodies one byte too short and one too
  // long for the fixed forms.
  auto fixed = [](std::uint8_t tag, std::size_t body) {
    Bytes out(1 + body, 0x11);
    out[0] = tag;
    return out;
  };
  // Count and length prefix are both right here, so only the name's content, which is not valid
  // UTF-8, can cause the refusal.
  auto hello_with_name_bytes = [](Bytes name) {
    Bytes out = hello_header(1);
    append_be32(out, static_cast<std::uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    return out;
  };

  // Each name takes at least its 4-byte length, so this count needs 16,000,000 bytes or more,
  // while the payload has 37 + 8 = 45.
  Bytes huge_claim = hello_header(4'000'000);
  append_name(huge_claim, "home");
  // The largest count a 32-bit field can hold; multiplied by four bytes per name it no longer fits
  // in 32 bits.
  Bytes largest_claim = hello_header(0xffffffff);
  append_name(largest_claim, "home");
  // The length says 5 but only 4 bytes are left.
  Bytes name_past_end = hello_header(1);
  append_be32(name_past_end, 5);
  name_past_end.insert(name_past_end.end(), {'h', 'o', 'm', 'e'});
  Bytes cut_length = hello_header(1);
  cut_length.insert(cut_length.end(), {0, 0, 0});
  Bytes second_name_missing = hello_header(2);
  append_name(second_name_missing, "home");
  // 45 bytes become 44: the count still says one entry, whose tag now has 31 bytes.
  Bytes entry_cut = encode_seed_proof_message(proofs({{1, tag_of(1)}}));
  entry_cut.pop_back();
  Bytes count_three_no_entries{3, 0, 0, 0, 3};
  // 37 bytes become 36, so the count field itself is one byte short.
  Bytes short_hello = hello_header(0);
  short_hello.pop_back();

  struct Case {
    const char* name;
    Bytes payload;
  };
  // Among the names, c0 80 is a two-byte form of U+0000, ed a0 80 is U+D800 and f4 90 80 80 is
  // U+110000, one past the last code point.
  const Case cases[] = {
      {"empty input", {}},
      {"fixed 0 with 31 bytes", fixed(0, 31)},
      {"fixed 0 with 33 bytes", fixed(0, 33)},
      {"fixed 1 with 31 bytes", fixed(1, 31)},
      {"fixed 1 with 33 bytes", fixed(1, 33)},
      {"hello body of 35 bytes", short_hello},
      {"hello with a trailing byte", with_extra_byte(hello({"home"}))},
      {"empty hello with a trailing byte", with_extra_byte(hello({}))},
      {"hello name running past the end", name_past_end},
      {"hello length prefix cut short", cut_length},
      {"hello with fewer names than counted", second_name_missing},
      {"hello claiming 4,000,000 names with one present", huge_claim},
      {"hello claiming 2^32 - 1 names with one present", largest_claim},
      {"name with an overlong form", hello_with_name_bytes({0xc0, 0x80})},
      {"name with a surrogate", hello_with_name_bytes({0xed, 0xa0, 0x80})},
      {"name above U+10FFFF", hello_with_name_bytes({0xf4, 0x90, 0x80, 0x80})},
      {"name with a lone continuation byte", hello_with_name_bytes({'a', 0x80})},
      {"name with a cut sequence", hello_with_name_bytes({'a', 0xc3})},
      {"proofs body of 3 bytes", {3, 0, 0, 0}},
      {"proofs counting three", count_three_no_entries},
      {"proofs entry cut short", entry_cut},
      {"proofs with a trailing byte", with_extra_byte(proofs({{1, tag_of(1)}}))},
      {"empty proofs with a trailing byte", with_extra_byte(proofs({}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_seed_proof_message(c.payload).has_value());
  }
}

TEST(SeedProofCodecTest, UnknownTagsNeverDecode) {
  // `tag` is wider than a byte on purpose: an 8-bit counter would wrap from 255 to 0 and the loop
  // would not end.
  for (unsigned tag = 4; tag <= 255; ++tag) {
    SCOPED_TRACE(tag);
    // Beside the bare tag, these are the body sizes of valid messages: 4 for empty proofs, 32 for
    // the fixed forms, 36 for an empty hello. With zero counts in the body, only the tag is left
    // as a reason to refuse.
    for (const std::size_t body : {0u, 4u, 32u, 36u}) {
      Bytes payload(1 + body, 0);
      payload[0] = static_cast<std::uint8_t>(tag);
      EXPECT_FALSE(decode_seed_proof_message(payload).has_value());
    }
  }
}

}  // namespace
}  // namespace zor::net::mesh
