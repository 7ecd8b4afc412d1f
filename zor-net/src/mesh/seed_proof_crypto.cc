/*
 * Derives a key from a seed for one subnet and epoch, then uses it to make and check the tags that
 * prove knowledge of that seed. Both ends must feed identical bytes in identical order, so the
 * labels, role names, integer widths and field order here are all part of the protocol. A verifier
 * rebuilds the tag from its own view of the context and compares it with the received one.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "zor/proto/big_endian.h"
#include "zor/net/mesh/seed_proof.h"
#include "zor/proto/crypto.h"

namespace zor::net::mesh {
namespace {

// Every node must use the same two labels, or no node can prove a subnet to another.
constexpr std::string_view kMeshKeyLabel = "zor-core/net/key/v1";
constexpr std::string_view kSeedProofLabel = "zor-core/net/seed-proof/v1";
// Pins the lengths, so an edit that adds or drops a character stops the build.
static_assert(kMeshKeyLabel.size() == 19);
static_assert(kSeedProofLabel.size() == 26);

}  // namespace

MeshKey::~MeshKey() { zor::proto::secure_wipe(bytes_); }

// These texts go into the MAC, so rewording one breaks proofs between nodes that differ. They also
// give the two roles different tags over the same context.
std::string_view mesh_role_name(MeshRole role) {
  switch (role) {
    case MeshRole::Dialer:
      return "dialer";
    case MeshRole::Acceptor:
      return "acceptor";
  }
  std::fputs("mesh role out of range\n", stderr);
  std::abort();
}

MeshKey derive_mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet,
                        std::uint64_t epoch) {
  std::vector<std::uint8_t> info;
  // Label, 4-byte name length, name, 8-byte epoch: a subnet of 3 characters gives 19 + 4 + 3 + 8 =
  // 34 bytes.
  info.reserve(kMeshKeyLabel.size() + 4 + subnet.size() + 8);
  const auto label = zor::proto::as_bytes(kMeshKeyLabel);
  info.insert(info.end(), label.begin(), label.end());
  append_be32(info, static_cast<std::uint32_t>(subnet.size()));
  const auto name = zor::proto::as_bytes(subnet);
  info.insert(info.end(), name.begin(), name.end());
  append_be64(info, epoch);

  std::vector<std::uint8_t> okm = zor::proto::hkdf_sha256({}, seed, info, MK_LEN);
  std::array<std::uint8_t, MK_LEN> bytes;
  std::copy(okm.begin(), okm.end(), bytes.begin());
  // The key passes through two temporary buffers; each is wiped once it has been copied onward.
  zor::proto::secure_wipe(okm);
  MeshKey key(bytes);
  zor::proto::secure_wipe(bytes);
  return key;
}

ProofTag seed_proof_mac(const SeedProofContext& ctx, const MeshKey& key, MeshRole role) {
  zor::proto::HmacSha256 mac(key.bytes());
  mac.update(zor::proto::as_bytes(kSeedProofLabel))
      .update(zor::proto::as_bytes(mesh_role_name(role)))
      .update(be32_bytes(static_cast<std::uint32_t>(ctx.subnet.size())))
      .update(zor::proto::as_bytes(ctx.subnet))
      .update(be64_bytes(ctx.epoch))
      .update(ctx.dialer_key.to_bytes())
      .update(ctx.acceptor_key.to_bytes())
      .update(ctx.dialer_nonce)
      .update(ctx.acceptor_nonce);
  return mac.finish();
}

bool verify_seed_proof(const SeedProofContext& ctx, const MeshKey& key, MeshRole role,
                       std::span<const std::uint8_t> received) {
  // The tag arrives as a span of unchecked length, so a wrong size is refused before any MAC is
  // computed.
  if (received.size() != ProofTag{}.size()) return false;
  const ProofTag expected = seed_proof_mac(ctx, key, role);
  return zor::proto::ct_equal(expected, received);
}

}  // namespace zor::net::mesh
