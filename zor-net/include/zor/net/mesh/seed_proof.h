// Primitives of the seed-proof exchange: two nodes prove they hold the same subnet seed without
// sending it. A mesh key is derived per (seed, subnet, epoch); each side sends an HMAC tag that
// binds the key to the subnet, the epoch, both public keys, both nonces and its own role.
//
//   MeshKey key = derive_mesh_key(seed, "home", epoch);
//   ProofTag mine = seed_proof_mac(ctx, key, MeshRole::Dialer);
//   bool ok = verify_seed_proof(ctx, key, MeshRole::Acceptor, received_tag);
//
// Message layout (numbers big-endian), one message per frame payload:
//   0 | 32 bytes                                      Fixed0   (33 bytes)
//   1 | 32 bytes                                      Fixed1   (33 bytes)
//   2 | nonce[32] | u32 N | N x (u32 L | L bytes UTF-8) Hello   (37 + sum of 4 + L)
//   3 | u32 N (at most 2) | N x (u64 epoch | tag[32])   Proofs  (5 + 40 N)
// The exchange only sends Hello and Proofs; the fixed variants decode so that the exchange can
// refuse them like any other unexpected message.
//
// Everything here is a pure function; any thread may call it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zor/proto/identity.h"

namespace zor::net::mesh {

inline constexpr std::size_t MK_LEN = 32;

using Nonce = std::array<std::uint8_t, 32>;
using ProofTag = std::array<std::uint8_t, 32>;

// Keys the proof tags of one subnet at one epoch. Derived from the seed, so it is as secret as
// the seed: never sent, never written, wiped when destroyed.
class MeshKey {
 public:
  explicit MeshKey(const std::array<std::uint8_t, MK_LEN>& bytes) : bytes_(bytes) {}
  MeshKey(const MeshKey&) = default;
  MeshKey& operator=(const MeshKey&) = default;
  ~MeshKey();

  const std::array<std::uint8_t, MK_LEN>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, MK_LEN> bytes_;
};

enum class MeshRole : std::uint8_t { Dialer = 0, Acceptor = 1 };

// "dialer" or "acceptor": the bytes that enter a tag.
std::string_view mesh_role_name(MeshRole role);

// What a tag binds besides the key and the role. Both sides fill it the same way: the dialer's
// key and nonce first.
struct SeedProofContext {
  std::string subnet;
  std::uint64_t epoch = 0;
  zor::proto::NodePublicKey dialer_key;
  zor::proto::NodePublicKey acceptor_key;
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
};

struct ProofEntry {
  std::uint64_t epoch = 0;
  ProofTag tag{};
  friend bool operator==(const ProofEntry&, const ProofEntry&) = default;
};

struct SeedProofMessage {
  struct Fixed0 {
    std::array<std::uint8_t, 32> bytes{};
    friend bool operator==(const Fixed0&, const Fixed0&) = default;
  };
  struct Fixed1 {
    std::array<std::uint8_t, 32> bytes{};
    friend bool operator==(const Fixed1&, const Fixed1&) = default;
  };
  // Names stay in the order sent: neither sorted nor deduplicated, and a name may be empty.
  struct Hello {
    Nonce nonce{};
    std::vector<std::string> names;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Proofs {
    std::vector<ProofEntry> entries;
    friend bool operator==(const Proofs&, const Proofs&) = default;
  };

  // Alternatives in tag order, so that the index is the tag byte.
  std::variant<Fixed0, Fixed1, Hello, Proofs> value;

  friend bool operator==(const SeedProofMessage&, const SeedProofMessage&) = default;
};

// HKDF-SHA-256 with no salt over the seed; the info binds the subnet name and the epoch.
MeshKey derive_mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet,
                        std::uint64_t epoch);

// The tag that the side in `role` sends for this context.
ProofTag seed_proof_mac(const SeedProofContext& ctx, const MeshKey& key, MeshRole role);

// Whether `received` is the tag of the side in `role`. Anything but 32 bytes is false at once;
// 32 bytes are compared in constant time.
bool verify_seed_proof(const SeedProofContext& ctx, const MeshKey& key, MeshRole role,
                       std::span<const std::uint8_t> received);

// Writes the message unchanged, even a proofs list the decoder would refuse.
std::vector<std::uint8_t> encode_seed_proof_message(const SeedProofMessage& message);

// The whole frame payload must be one well-formed message with no byte left over; anything else
// is nothing. Never reserves room for more than 64 names or 2 entries from a peer's count.
std::optional<SeedProofMessage> decode_seed_proof_message(std::span<const std::uint8_t> payload);

}  // namespace zor::net::mesh
