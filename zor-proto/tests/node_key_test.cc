/*
 * Tests how a node key is built from a secret, generated, copied and destroyed. Known secrets must
 * give the public keys published in RFC 8032, and a generated key must be rebuilt identically from
 * its own secret. The last test looks at the raw memory of two keys to see that each destructor
 * clears its own secret.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>

#include "hex_bytes.h"
#include "zor/proto/hex.h"
#include "zor/proto/identity.h"

namespace zor::proto {
namespace {

using testing::bytes32;

TEST(NodeKey, DerivesRfc8032PublicKeys) {
  struct Case {
    const char* name;
    const char* secret;
    const char* public_key;
  };
  const Case cases[] = {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
      {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeKey key = NodeKey::from_secret_bytes(bytes32(c.secret));
    // Checks derivation against the published key; the next line checks that the secret is kept
    // unchanged, not in hashed or clamped form.
    EXPECT_EQ(key.public_key().to_hex(), c.public_key);
    EXPECT_EQ(to_hex(key.secret_bytes()), c.secret);
    // The held point is the one from_bytes decodes from the derived encoding.
    auto reparsed = NodePublicKey::from_bytes(key.public_key().to_bytes());
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ(reparsed->point(), key.public_key().point());
  }
}

TEST(NodeKey, SameSecretGivesSameKey) {
  const auto secret = bytes32("010b05c198d5c544791ab0ea7e5a1cd9e071e2367a4fc559770c6735369a3392");
  const NodeKey a = NodeKey::from_secret_bytes(secret);
  const NodeKey b = NodeKey::from_secret_bytes(secret);
  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_EQ(a.public_key().to_hex(), b.public_key().to_hex());
  EXPECT_EQ(a.secret_bytes(), secret);
  // 32 bytes at two hex characters each.
  EXPECT_EQ(a.public_key().to_hex().size(), 64u);
}

TEST(NodeKey, GeneratedKeysDiffer) {
  const NodeKey a = NodeKey::generate();
  const NodeKey b = NodeKey::generate();
  EXPECT_NE(a.secret_bytes(), b.secret_bytes());
  EXPECT_NE(a.public_key(), b.public_key());
  // A generated key is an ordinary key of its secret.
  EXPECT_EQ(NodeKey::from_secret_bytes(a.secret_bytes()).public_key(), a.public_key());
}

TEST(NodeKey, DestructionWipesTheSecretOfEachCopy) {
  const auto secret = bytes32("a5aace17f85dd9839819ef5dd0cb221b2105aa91b3436048be049bb3503c207c");
  // Searches the whole object for the 32 secret bytes, so it does not depend on where the member
  // lies. std::search returns the end of the range when nothing matches.
  auto holds_secret = [&](const unsigned char* storage) {
    return std::search(storage, storage + sizeof(NodeKey), secret.begin(), secret.end()) !=
           storage + sizeof(NodeKey);
  };
  // The keys live in byte buffers that outlast them, so their memory can still be examined once
  // the destructors have run.
  alignas(NodeKey) unsigned char original[sizeof(NodeKey)];
  alignas(NodeKey) unsigned char copy[sizeof(NodeKey)];
  auto* key = new (original) NodeKey(NodeKey::from_secret_bytes(secret));
  auto* key_copy = new (copy) NodeKey(*key);
  // Finding the secret first proves that the search works; otherwise the later EXPECT_FALSE checks
  // could pass without any wipe.
  ASSERT_TRUE(holds_secret(original));
  ASSERT_TRUE(holds_secret(copy));

  // Runs the destructor without releasing the storage, which placement new requires here anyway.
  std::destroy_at(key);
  EXPECT_FALSE(holds_secret(original));
  EXPECT_EQ(key_copy->secret_bytes(), secret);  // the copy keeps its own bytes until it goes
  std::destroy_at(key_copy);
  EXPECT_FALSE(holds_secret(copy));
}

}  // namespace
}  // namespace zor::proto
