// Payloads of the two phases that follow the proofs on a seed-proof stream: the roster exchange
// and the seed push. Numbers are big-endian; a field is a u32 length and then its bytes.
//
//   roster exchange:  u32 member count
//                     per member: pubkey_hex, subnet, label, machine_id (UTF-8 fields),
//                                 address (field: compact JSON text, empty when none),
//                                 last_seen (UTF-8 field), lease_epoch u64
//                     u32 tombstone count
//                     per tombstone: pubkey_hex, subnet, stamp (UTF-8 fields)
//   seed push:        u32 entry count
//                     per entry: subnet name (UTF-8 field), seed (field), epoch u64
//
//   Bytes payload = roster_exchange_payload(snapshot);
//   std::optional<RosterSnapshot> got = decode_roster_exchange(payload);
//
// Decoders take the whole payload or nothing: a short read, a text that is not UTF-8, an address
// that is not exactly one JSON value or a byte left over refuses it. A count is a peer's claim,
// so nothing is reserved from it. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "seedproof/seedproof_index.h"
#include "zor/daemon/host/net_types.h"

namespace zor::daemon {

// A reader over one received payload that never reads past its end; each read gives nothing
// when the bytes run out. Borrows the payload.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::span<const std::uint8_t>> take(std::size_t n);
  std::optional<std::uint32_t> read_u32();
  std::optional<std::uint64_t> read_u64();
  // A u32 length, then that many bytes.
  std::optional<std::span<const std::uint8_t>> read_bytes();
  // read_bytes, which must be UTF-8.
  std::optional<std::string> read_text();

  bool at_end() const { return position_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Appends a field: the u32 length, then the bytes.
void seedproof_put_bytes(Bytes& buffer, std::span<const std::uint8_t> bytes);

// Texts are written as they are; one that is not UTF-8 makes the peer refuse the payload. An
// address that cannot be written as JSON (a text in it is not UTF-8) goes as no address.
Bytes encode_roster_exchange(const std::vector<store::RosterEntry>& members,
                             const std::vector<store::Tombstone>& tombstones);
std::optional<RosterSnapshot> decode_roster_exchange(std::span<const std::uint8_t> payload);

// The roster message actually sent: a snapshot too large for one frame goes as an empty one
// (two zero counts), so that the peer still gets a roster message and the seed push that
// follows stays in step.
Bytes roster_exchange_payload(const RosterSnapshot& snapshot);

struct SeedPushEntry {
  std::string subnet;
  Bytes seed;
  std::uint64_t epoch = 0;
  friend bool operator==(const SeedPushEntry&, const SeedPushEntry&) = default;
};

// The current seed and epoch of each toveled subnet that the index holds, in toveled order.
// The previous seed is never pushed.
std::vector<SeedPushEntry> build_seed_push(const std::vector<std::string>& toveled,
                                           const MembershipIndex& index);

Bytes encode_seed_push(const std::vector<SeedPushEntry>& entries);
std::optional<std::vector<SeedPushEntry>> decode_seed_push(std::span<const std::uint8_t> payload);

}  // namespace zor::daemon
