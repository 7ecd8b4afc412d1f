/*
 * Checks the hash, HMAC, HKDF, comparison, random fill and wipe functions, with published vectors
 * where they exist. Inputs come from small byte builders or literals, and digests are compared as
 * hex text so that a mismatch is readable. Other tests tie call forms together: incremental
 * against one-shot HMAC, and extract followed by expand against the combined HKDF. The rest cover
 * the output length limit, inputs of unequal length and clearing a buffer.
 */
#include "zor/proto/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "zor/proto/hex.h"

namespace zor::proto {
namespace {

Bytes repeated(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

// Both ends are included: counting(0xf0, 0xf9) gives 10 bytes. The counter is wider than a byte
// because with last = 0xff, as in the HKDF vectors, a uint8_t would wrap to 0 and the loop would
// not end.
Bytes counting(std::uint8_t first, std::uint8_t last) {
  Bytes out;
  for (unsigned v = first; v <= last; ++v) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(Sha256Test, MatchesPublishedDigests) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// One key and message with the expected MAC under both hashes, so a row fits only where the two
// RFCs use the same key.
struct MacCase {
  const char* name;
  Bytes key;
  std::string data;
  const char* sha256_hex;
  const char* sha1_hex;
};

// RFC 4231 and RFC 2202 share their first, second and sixth inputs (the sixth uses a longer key
// for SHA-256, so both sides see a key hashed down before use).
TEST(HmacTest, MatchesRfc4231AndRfc2202) {
  const std::string long_key_text = "Test Using Larger Than Block-Size Key - Hash Key First";
  const MacCase cases[] = {
      {"case 1", repeated(0x0b, 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"case 2", Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(hmac_sha256(c.key, as_bytes(c.data))), c.sha256_hex);
    EXPECT_EQ(to_hex(hmac_sha1(c.key, as_bytes(c.data))), c.sha1_hex);
  }
  // SHA-256 and SHA-1 both work on 64-byte blocks, so keys of 131 and 80 bytes each exceed the
  // block. The lengths differ, which keeps this pair out of the table.
  EXPECT_EQ(to_hex(hmac_sha256(repeated(0xaa, 131), as_bytes(long_key_text))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(to_hex(hmac_sha1(repeated(0xaa, 80), as_bytes(long_key_text))),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

TEST(HmacTest, IncrementalEqualsOneShot) {
  const Bytes key = repeated(0x0b, 20);
  HmacSha256 mac(key);
  // The empty update in the middle must leave the MAC unchanged, and where the message is split
  // must not matter.
  mac.update(as_bytes("Hi ")).update({}).update(as_bytes("There"));
  EXPECT_EQ(mac.finish(), hmac_sha256(key, as_bytes("Hi There")));
}

struct HkdfCase {
  const char* name;
  Bytes ikm;
  Bytes salt;
  Bytes info;
  std::size_t length;
  const char* prk_hex;
  const char* okm_hex;
};

TEST(HkdfTest, MatchesRfc5869) {
  // The lengths are not multiples of the 32-byte digest, so the last block is cut: 42 = 32 + 10
  // and 82 = 2 * 32 + 18.
  const HkdfCase cases[] = {
      {"basic", repeated(0x0b, 22), counting(0x00, 0x0c), counting(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"longer inputs", counting(0x00, 0x4f), counting(0x60, 0xaf), counting(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "90e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info",
       repeated(0x0b, 22),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sha256Digest prk = hkdf_sha256_extract(c.salt, c.ikm);
    // Checking the intermediate key by itself shows whether extract or expand is at fault when the
    // output is wrong.
    EXPECT_EQ(to_hex(prk), c.prk_hex);
    EXPECT_EQ(to_hex(hkdf_sha256_expand(prk, c.info, c.length)), c.okm_hex);
    EXPECT_EQ(to_hex(hkdf_sha256(c.salt, c.ikm, c.info, c.length)), c.okm_hex);
  }
}

TEST(HkdfTest, LengthBoundsOfExpand) {
  const Sha256Digest prk = hkdf_sha256_extract({}, as_bytes("ikm"));
  EXPECT_TRUE(hkdf_sha256_expand(prk, {}, 0).empty());
  // HKDF numbers its blocks with a single byte starting at 1, so 255 blocks of 32 bytes, 8160 in
  // all, is the longest output.
  const Bytes longest = hkdf_sha256_expand(prk, {}, 255 * 32);
  ASSERT_EQ(longest.size(), 255u * 32u);
  // A shorter output is a prefix of a longer one with the same inputs.
  const Bytes shorter = hkdf_sha256_expand(prk, {}, 33);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longest.begin()));
  // One byte more would need block 256; the call must end the process with a message containing
  // this text.
  EXPECT_DEATH(hkdf_sha256_expand(prk, {}, 255 * 32 + 1), "255 blocks");
}

TEST(CtEqualTest, ComparesContentAndLength) {
  const Bytes a = {1, 2, 3};
  const Bytes same = {1, 2, 3};
  const Bytes last_differs = {1, 2, 4};
  const Bytes prefix = {1, 2};
  const Bytes longer = {1, 2, 3, 0};
  EXPECT_TRUE(ct_equal(a, same));
  EXPECT_FALSE(ct_equal(a, last_differs));
  EXPECT_FALSE(ct_equal(a, prefix));
  EXPECT_FALSE(ct_equal(prefix, a));
  // The extra byte is zero, so a comparison that padded the shorter side with zeros would wrongly
  // pass.
  EXPECT_FALSE(ct_equal(a, longer));
  EXPECT_FALSE(ct_equal(a, {}));
  EXPECT_TRUE(ct_equal({}, {}));
}

TEST(RandomAndWipeTest, FillAndClear) {
  // Both arrays start as zeros, so the check against an all-zero array below also catches a fill
  // that writes nothing.
  std::array<std::uint8_t, 32> first{};
  std::array<std::uint8_t, 32> second{};
  random_bytes(first);
  random_bytes(second);
  // Two 256-bit draws collide or come out all zero only if the source is broken.
  EXPECT_NE(first, second);
  EXPECT_NE(first, (std::array<std::uint8_t, 32>{}));
  secure_wipe(first);
  EXPECT_EQ(first, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace zor::proto
