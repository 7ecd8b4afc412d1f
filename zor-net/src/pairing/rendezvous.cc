/*
 * Derives a meeting point from a subnet name and a time step alone: a labelled SHA-256 over both
 * gives the secret, and a second labelled hash over that secret gives the secret bytes of a node
 * key, so equal inputs lead to the same key.
 */
#include "zor/net/pairing/rendezvous.h"

#include <vector>

#include "zor/proto/big_endian.h"
#include "zor/proto/crypto.h"

namespace zor::net::pairing {

RendezvousSecret rendezvous_secret(std::string_view subnet, std::uint64_t step) {
  std::vector<std::uint8_t> input;
  input.reserve(kRendezvousSecretLabel.size() + 4 + subnet.size() + 8);
  const auto label = proto::as_bytes(kRendezvousSecretLabel);
  input.insert(input.end(), label.begin(), label.end());
  // The length marks where the name ends, ahead of the step; "lab" adds 4 + 3 + 8 = 15 bytes after
  // the label.
  append_be32(input, static_cast<std::uint32_t>(subnet.size()));
  const auto name = proto::as_bytes(subnet);
  input.insert(input.end(), name.begin(), name.end());
  append_be64(input, step);
  return proto::sha256(input);
}

proto::NodeKey rendezvous_endpoint_key(const RendezvousSecret& secret) {
  std::vector<std::uint8_t> input;
  input.reserve(kMeetKeyLabel.size() + secret.size());
  const auto label = proto::as_bytes(kMeetKeyLabel);
  input.insert(input.end(), label.begin(), label.end());
  input.insert(input.end(), secret.begin(), secret.end());
  proto::Sha256Digest key_bytes = proto::sha256(input);
  proto::NodeKey key = proto::NodeKey::from_secret_bytes(key_bytes);
  // Stray copies of key bytes are wiped, as NodeKey wipes its own.
  proto::secure_wipe(key_bytes);
  return key;
}

}  // namespace zor::net::pairing
