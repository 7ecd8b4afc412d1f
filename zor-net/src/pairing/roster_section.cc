/*
 * Writes and reads the roster part of a pairing frame: a member count, the members, a tombstone
 * count and the tombstones. The writer makes two passes, one that adds up the byte size and one
 * that appends the fields, so a field added to one pass must be added to the other. The reader
 * takes the fields in the writer's order from the caller's cursor and stops at the first error. It
 * reads no subnet fields, so it fits only sections written without them.
 */
#include "zor/net/pairing/roster_section.h"

#include <string_view>
#include <vector>

#include "zor/net/pairing/wire.h"
#include "zor/proto/big_endian.h"
#include "zor/store/json.h"

namespace zor::net::pairing {
namespace {

// The size of a member's compact address text (which keeps the stored key order), 0 for none.
// A text that is not UTF-8 cannot be written and gives no address rather than a failed Seed.
std::size_t address_size(const std::optional<store::Json>& address) {
  if (!address) return 0;
  return store::compact_json_size(*address).value_or(0);
}

// The order of the reads is the wire format. entry.subnet keeps its default value.
std::expected<store::RosterEntry, PairError> decode_member(FrameCursor& cursor) {
  store::RosterEntry entry;
  auto pubkey = cursor.take_string("roster pubkey");
  if (!pubkey) return std::unexpected(pubkey.error());
  entry.pubkey_hex = std::move(*pubkey);
  auto label = cursor.take_string("roster label");
  if (!label) return std::unexpected(label.error());
  entry.label = std::move(*label);
  auto machine_id = cursor.take_string("roster machine_id");
  if (!machine_id) return std::unexpected(machine_id.error());
  entry.machine_id = std::move(*machine_id);
  auto address = cursor.take_len_prefixed();
  if (!address) return std::unexpected(address.error());
  // A length of zero is how the writer marks a missing address. It leaves entry.address unset and
  // must not reach the parser, as empty text is not JSON.
  if (!address->empty()) {
    auto value = store::parse_json_value(
        std::string_view(reinterpret_cast<const char*>(address->data()), address->size()));
    if (!value) return std::unexpected(PairError::Protocol{"roster address not json"});
    entry.address = std::move(*value);
  }
  auto last_seen = cursor.take_string("roster last_seen");
  if (!last_seen) return std::unexpected(last_seen.error());
  entry.last_seen = std::move(*last_seen);
  auto lease_epoch = cursor.take_u64();
  if (!lease_epoch) return std::unexpected(lease_epoch.error());
  entry.lease_epoch = *lease_epoch;
  return entry;
}

std::expected<store::Tombstone, PairError> decode_tombstone(FrameCursor& cursor) {
  store::Tombstone tombstone;
  auto pubkey = cursor.take_string("tombstone pubkey");
  if (!pubkey) return std::unexpected(pubkey.error());
  tombstone.pubkey_hex = std::move(*pubkey);
  auto stamp = cursor.take_string("tombstone stamp");
  if (!stamp) return std::unexpected(stamp.error());
  tombstone.stamp = std::move(*stamp);
  return tombstone;
}

}  // namespace

// Sized before it is written, as a roster of thousands of members grown by doubling spends
// more on copies into fresh pages than on the encoding.
void put_roster_section(proto::Bytes& out, const std::vector<store::RosterEntry>& members,
                        const std::vector<store::Tombstone>& tombstones, SubnetField subnet) {
  constexpr std::size_t kLength = 4;
  const bool with_subnet = subnet == SubnetField::kWritten;
  // Counts the prefix and the text together, so that a section without subnets has no such field
  // at all rather than an empty one.
  auto subnet_size = [&](const std::string& text) {
    return with_subnet ? kLength + text.size() : 0;
  };
  // Kept for the second pass, where the length goes out ahead of the JSON text, so that each
  // address is measured only once.
  std::vector<std::size_t> address_sizes;
  address_sizes.reserve(members.size());
  // Starts with the two 4-byte counts.
  std::size_t size = 2 * kLength;
  for (const store::RosterEntry& entry : members) {
    address_sizes.push_back(address_size(entry.address));
    // Five prefixes, five texts and 8 bytes of lease_epoch. A pubkey of 64, a label of 3, a
    // machine_id of 5, no address and a last_seen of 20 make 20 + 92 + 8 = 120 bytes; writing the
    // subnet "lab" as well makes it 127.
    size += 5 * kLength + entry.pubkey_hex.size() + subnet_size(entry.subnet) + entry.label.size() +
            entry.machine_id.size() + address_sizes.back() + entry.last_seen.size() + 8;
  }
  for (const store::Tombstone& tombstone : tombstones) {
    size += 2 * kLength + tombstone.pubkey_hex.size() + subnet_size(tombstone.subnet) +
            tombstone.stamp.size();
  }

  // Adds to the bytes already in `out`, as the section is appended to them.
  out.reserve(out.size() + size);
  append_be32(out, static_cast<std::uint32_t>(members.size()));
  for (std::size_t i = 0; i < members.size(); ++i) {
    const store::RosterEntry& entry = members[i];
    put_len_prefixed(out, proto::as_bytes(entry.pubkey_hex));
    if (with_subnet) put_len_prefixed(out, proto::as_bytes(entry.subnet));
    put_len_prefixed(out, proto::as_bytes(entry.label));
    put_len_prefixed(out, proto::as_bytes(entry.machine_id));
    // This prefix must equal the number of bytes that append_compact_json writes next, or the
    // reader would take every later field from the wrong place.
    append_be32(out, static_cast<std::uint32_t>(address_sizes[i]));
    if (address_sizes[i] != 0) store::append_compact_json(out, *entry.address);
    put_len_prefixed(out, proto::as_bytes(entry.last_seen));
    append_be64(out, entry.lease_epoch);
  }
  append_be32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const store::Tombstone& tombstone : tombstones) {
    put_len_prefixed(out, proto::as_bytes(tombstone.pubkey_hex));
    if (with_subnet) put_len_prefixed(out, proto::as_bytes(tombstone.subnet));
    put_len_prefixed(out, proto::as_bytes(tombstone.stamp));
  }
}

// On success the cursor stands just past the last tombstone, and bytes after it are left to the
// caller. On an error the members decoded so far are dropped.
std::expected<RosterSection, PairError> decode_roster_section(FrameCursor& cursor) {
  RosterSection section;
  auto member_count = cursor.take_u32();
  if (!member_count) return std::unexpected(member_count.error());
  // The count comes from the frame, and no memory is reserved from it; the vector grows only with
  // members that have decoded.
  for (std::uint32_t i = 0; i < *member_count; ++i) {
    auto member = decode_member(cursor);
    if (!member) return std::unexpected(member.error());
    section.members.push_back(std::move(*member));
  }
  auto tombstone_count = cursor.take_u32();
  if (!tombstone_count) return std::unexpected(tombstone_count.error());
  for (std::uint32_t i = 0; i < *tombstone_count; ++i) {
    auto tombstone = decode_tombstone(cursor);
    if (!tombstone) return std::unexpected(tombstone.error());
    section.tombstones.push_back(std::move(*tombstone));
  }
  return section;
}

}  // namespace zor::net::pairing
