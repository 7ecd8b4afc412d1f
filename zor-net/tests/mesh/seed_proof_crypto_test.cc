/*
 * Checks how the mesh key is derived from a seed, a name and an epoch, and how a proof tag is
 * computed with that key over a context and a role. Two tests rebuild the exact input bytes by
 * hand and compare against the plain HKDF or HMAC result. The others change one input at a time
 * and expect a different key or tag, or a refusal from the verifier. They share one seed and one
 * base context, so results differ only through what a test changes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zor/net/mesh/seed_proof.h"
#include "zor/proto/crypto.h"

namespace zor::net::mesh {
namespace {

using Bytes = std::vector<std::uint8_t>;
using zor::proto::NodeKey;
using zor::proto::NodePublicKey;

// The same fill gives the same key pair each time, so a fill of 9 stands for a key that differs
// from those made with 1 and 2.
NodePublicKey public_key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> secret;
  secret.fill(fill);
  return NodeKey::from_secret_bytes(secret).public_key();
}

Nonce filled(std::uint8_t fill) {
  Nonce n;
  n.fill(fill);
  return n;
}

const Bytes kSeed = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};

// The two keys differ and so do the two nonces; otherwise the rows that swap them would change
// nothing.
SeedProofContext base_context() {
  return SeedProofContext{"home",       3,           public_key_from(1), public_key_from(2),
                          filled(0xd1), filled(0xa2)};
}

// Text goes in without a length or a terminating zero. Layouts that need a length insert it
// themselves.
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The layouts below are what every node must reproduce bit for bit; they are spelled out by
// hand so that a change to the derivation cannot pass unnoticed.
TEST(MeshKeyTest, DerivationLayoutCountsNameInBytes) {
  // Four characters but five bytes in UTF-8; the length written below is 5, so counting characters
  // would give another key.
  const std::string name = "caf\xc3\xa9";
  Bytes info;
  append(info, "zor-core/net/key/v1");
  info.insert(info.end(), {0, 0, 0, 5});
  append(info, name);
  // The epoch takes eight bytes, big-endian: 0x0102 ends in 1, 2.
  info.insert(info.end(), {0, 0, 0, 0, 0, 0, 0x01, 0x02});
  const Bytes expected = zor::proto::hkdf_sha256({}, kSeed, info, MK_LEN);
  const MeshKey key = derive_mesh_key(kSeed, name, 0x0102);
  EXPECT_EQ(Bytes(key.bytes().begin(), key.bytes().end()), expected);
}

TEST(MeshKeyTest, EachInputChangesTheKey) {
  const MeshKey base = derive_mesh_key(kSeed, "home", 3);
  Bytes other_seed = kSeed;
  // One flipped bit, in the last byte, shows that the seed is used to its end.
  other_seed.back() ^= 1;
  struct Case {
    const char* name;
    MeshKey key;
  };
  // The high bit row differs from epoch 3 only in bit 63, so a derivation that kept just the low
  // 32 bits would fail it.
  const Case cases[] = {
      {"seed", derive_mesh_key(other_seed, "home", 3)},
      {"name", derive_mesh_key(kSeed, "homE", 3)},
      {"empty name", derive_mesh_key(kSeed, "", 3)},
      {"epoch", derive_mesh_key(kSeed, "home", 4)},
      {"epoch high bit", derive_mesh_key(kSeed, "home", 3 | (std::uint64_t{1} << 63))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.key.bytes(), base.bytes());
  }
  // The same inputs give the same key again, so the differences above come from the inputs.
  EXPECT_EQ(derive_mesh_key(kSeed, "home", 3).bytes(), base.bytes());
}

TEST(SeedProofMacTest, InputLayout) {
  const SeedProofContext ctx = base_context();
  const MeshKey key = derive_mesh_key(kSeed, ctx.subnet, ctx.epoch);
  Bytes input;
  append(input, "zor-core/net/seed-proof/v1");
  // The role follows the label directly, without a length, unlike the subnet name after it.
  append(input, "acceptor");
  input.insert(input.end(), {0, 0, 0, 4});
  append(input, "home");
  input.insert(input.end(), {0, 0, 0, 0, 0, 0, 0, 3});
  // The order is fixed by side, not by who proves: the dialer's key and nonce come before the
  // acceptor's even though this tag is the acceptor's.
  append(input, ctx.dialer_key.to_bytes());
  append(input, ctx.acceptor_key.to_bytes());
  append(input, ctx.dialer_nonce);
  append(input, ctx.acceptor_nonce);
  EXPECT_EQ(seed_proof_mac(ctx, key, MeshRole::Acceptor),
            zor::proto::hmac_sha256(key.bytes(), input));
}

TEST(SeedProofMacTest, EveryInputChangesTheTag) {
  const SeedProofContext ctx = base_context();
  // Subnet and epoch feed both the key and the tag's input. The key is derived once, from the
  // unchanged context, so the rows below show that the tag's input covers those two fields itself.
  const MeshKey key = derive_mesh_key(kSeed, ctx.subnet, ctx.epoch);
  const ProofTag base = seed_proof_mac(ctx, key, MeshRole::Dialer);

  struct Case {
    const char* name;
    std::function<void(SeedProofContext&)> change;
  };
  const Case cases[] = {
      {"subnet", [](SeedProofContext& c) { c.subnet = "work"; }},
      {"epoch", [](SeedProofContext& c) { c.epoch = 4; }},
      {"dialer key", [](SeedProofContext& c) { c.dialer_key = public_key_from(9); }},
      {"acceptor key", [](SeedProofContext& c) { c.acceptor_key = public_key_from(9); }},
      {"keys swapped", [](SeedProofContext& c) { std::swap(c.dialer_key, c.acceptor_key); }},
      {"dialer nonce", [](SeedProofContext& c) { c.dialer_nonce[31] ^= 1; }},
      {"acceptor nonce", [](SeedProofContext& c) { c.acceptor_nonce[0] ^= 1; }},
      {"nonces swapped", [](SeedProofContext& c) { std::swap(c.dialer_nonce, c.acceptor_nonce); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that changes do not add up.
    SeedProofContext changed = ctx;
    c.change(changed);
    EXPECT_NE(seed_proof_mac(changed, key, MeshRole::Dialer), base);
    EXPECT_FALSE(verify_seed_proof(changed, key, MeshRole::Dialer, base));
  }
  // The reverse case: the context stays and only the key changes, derived for epoch 4 instead of
  // 3.
  const MeshKey other_key = derive_mesh_key(kSeed, ctx.subnet, ctx.epoch + 1);
  EXPECT_NE(seed_proof_mac(ctx, other_key, MeshRole::Dialer), base);
  EXPECT_NE(seed_proof_mac(ctx, key, MeshRole::Acceptor), base);
}

// Key and context are the same for both roles, so only the role keeps the tags apart. Without it,
// one side could send back the tag it received as its own proof.
TEST(SeedProofMacTest, RolesAreSeparated) {
  const SeedProofContext ctx = base_context();
  const MeshKey key = derive_mesh_key(kSeed, ctx.subnet, ctx.epoch);
  const ProofTag dialer = seed_proof_mac(ctx, key, MeshRole::Dialer);
  const ProofTag acceptor = seed_proof_mac(ctx, key, MeshRole::Acceptor);
  EXPECT_TRUE(verify_seed_proof(ctx, key, MeshRole::Dialer, dialer));
  EXPECT_TRUE(verify_seed_proof(ctx, key, MeshRole::Acceptor, acceptor));
  EXPECT_FALSE(verify_seed_proof(ctx, key, MeshRole::Acceptor, dialer));
  EXPECT_FALSE(verify_seed_proof(ctx, key, MeshRole::Dialer, acceptor));
  EXPECT_EQ(mesh_role_name(MeshRole::Dialer), "dialer");
  EXPECT_EQ(mesh_role_name(MeshRole::Acceptor), "acceptor");
}

TEST(VerifySeedProofTest, RefusesWrongLengthsAndAnyChangedByte) {
  const SeedProofContext ctx = base_context();
  const MeshKey key = derive_mesh_key(kSeed, ctx.subnet, ctx.epoch);
  const ProofTag tag = seed_proof_mac(ctx, key, MeshRole::Dialer);

  // The first 31 bytes are correct, as are the first 32 of the longer one. A comparison limited to
  // the shorter length would accept both, and the empty tag as well.
  const Bytes first_31(tag.begin(), tag.end() - 1);
  Bytes with_extra(tag.begin(), tag.end());
  with_extra.push_back(0);
  EXPECT_FALSE(verify_seed_proof(ctx, key, MeshRole::Dialer, first_31));
  EXPECT_FALSE(verify_seed_proof(ctx, key, MeshRole::Dialer, with_extra));
  EXPECT_FALSE(verify_seed_proof(ctx, key, MeshRole::Dialer, Bytes{}));

  // First, middle and last byte, so a comparison that stops early or skips an end is noticed.
  for (const std::size_t at : {0u, 15u, 31u}) {
    SCOPED_TRACE(at);
    ProofTag changed = tag;
    changed[at] ^= 0x80;
    EXPECT_FALSE(verify_seed_proof(ctx, key, MeshRole::Dialer, changed));
  }
}

}  // namespace
}  // namespace zor::net::mesh
