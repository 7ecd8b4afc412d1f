// The roster section that ends a Seed message: the subnet's members and tombstones.
//
//   member count u32; per member: pubkey_hex text, label text, machine_id text, address bytes,
//                                 last_seen text, lease_epoch u64
//   tombstone count u32; per tombstone: pubkey_hex text, stamp text
//
// `address` is the compact JSON text of the entry's address value (keys in stored order); zero
// bytes mean none. No `subnet` is on the wire: the section belongs to the ceremony's subnet.
// Counts have no bound of their own; the frame's size bounds them, and nothing is reserved
// from a count before its items have been read.
#pragma once

#include <expected>
#include <vector>

#include "zor/net/pairing/frame_cursor.h"
#include "zor/net/pairing/pair_error.h"
#include "zor/proto/crypto.h"
#include "zor/store/roster_store.h"

namespace zor::net::pairing {

struct RosterSection {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
};

// Whether each member and tombstone carries its `subnet`, as a text right after its pubkey_hex:
// the seed-proof roster message, which spans subnets, writes it; this section leaves it out.
enum class SubnetField { kLeftOut, kWritten };

// Appends the section. An address that cannot be serialised is written as zero bytes.
void put_roster_section(proto::Bytes& out, const std::vector<store::RosterEntry>& members,
                        const std::vector<store::Tombstone>& tombstones,
                        SubnetField subnet = SubnetField::kLeftOut);

// Entries and tombstones come back with an empty `subnet`. A present address may be any JSON
// value, null included.
std::expected<RosterSection, PairError> decode_roster_section(FrameCursor& cursor);

}  // namespace zor::net::pairing
