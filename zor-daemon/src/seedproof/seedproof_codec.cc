/*
 * Encodes and decodes the roster exchange and the seed push as counts, fixed-width integers and
 * length-prefixed byte strings. Decoding runs through one ByteCursor per payload, whose reads all
 * rest on take, the single place where bounds are checked. The first failed read makes the whole
 * decode return nothing, so callers never see a partial result. Writers and readers must keep the
 * same field order, since the format carries no field names.
 */
#include "seedproof/seedproof_codec.h"

#include <string_view>
#include <utility>
#include <vector>

#include "zor/daemon/seedproof/seed_proof_exchange.h"
#include "zor/net/pairing/roster_section.h"
#include "zor/store/json.h"
#include "zor/store/text.h"

namespace zor::daemon {
namespace {

// Most significant byte first: 0x01020304 is written as 01 02 03 04, which read_u32 puts together
// again by shifting.
void put_u32(Bytes& buffer, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    buffer.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void put_u64(Bytes& buffer, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    buffer.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Each read runs only if the one before it succeeded, so the last value of a chain tells whether
// all of them did. The order of the reads is the order on the wire.
std::optional<store::RosterEntry> read_member(ByteCursor& cursor) {
  store::RosterEntry entry;
  auto pubkey_hex = cursor.read_text();
  auto subnet = pubkey_hex ? cursor.read_text() : std::nullopt;
  auto label = subnet ? cursor.read_text() : std::nullopt;
  auto machine_id = label ? cursor.read_text() : std::nullopt;
  if (!machine_id) return std::nullopt;
  entry.pubkey_hex = std::move(*pubkey_hex);
  entry.subnet = std::move(*subnet);
  entry.label = std::move(*label);
  entry.machine_id = std::move(*machine_id);
  auto address = cursor.read_bytes();
  if (!address) return std::nullopt;
  // Zero length stands for no address and leaves the field unset; bytes that are present must
  // parse as JSON, or the member is refused.
  if (!address->empty()) {
    auto value = store::parse_json_value(text_of(*address));
    if (!value) return std::nullopt;
    entry.address = std::move(*value);
  }
  auto last_seen = cursor.read_text();
  auto lease_epoch = last_seen ? cursor.read_u64() : std::nullopt;
  if (!lease_epoch) return std::nullopt;
  entry.last_seen = std::move(*last_seen);
  entry.lease_epoch = *lease_epoch;
  return entry;
}

std::optional<store::Tombstone> read_tombstone(ByteCursor& cursor) {
  auto pubkey_hex = cursor.read_text();
  auto subnet = pubkey_hex ? cursor.read_text() : std::nullopt;
  auto stamp = subnet ? cursor.read_text() : std::nullopt;
  if (!stamp) return std::nullopt;
  return store::Tombstone{std::move(*pubkey_hex), std::move(*subnet), std::move(*stamp)};
}

}  // namespace

std::optional<std::span<const std::uint8_t>> ByteCursor::take(std::size_t n) {
  // Compares against what is left instead of adding n to the position, a sum that could wrap. With
  // 10 bytes and position 8, a request for 4 fails because only 2 remain, and the position stays
  // put.
  if (bytes_.size() - position_ < n) return std::nullopt;
  auto taken = bytes_.subspan(position_, n);
  position_ += n;
  return taken;
}

std::optional<std::uint32_t> ByteCursor::read_u32() {
  auto bytes = take(4);
  if (!bytes) return std::nullopt;
  std::uint32_t value = 0;
  for (std::uint8_t b : *bytes) value = (value << 8) | b;
  return value;
}

std::optional<std::uint64_t> ByteCursor::read_u64() {
  auto bytes = take(8);
  if (!bytes) return std::nullopt;
  std::uint64_t value = 0;
  for (std::uint8_t b : *bytes) value = (value << 8) | b;
  return value;
}

// The announced length is checked against the remaining bytes before anything is copied, so a huge
// length costs no memory. The result is a view into the payload and must not outlive it. If the
// body is short, the four length bytes are already consumed, so a caller has to give up rather
// than retry.
std::optional<std::span<const std::uint8_t>> ByteCursor::read_bytes() {
  auto length = read_u32();
  if (!length) return std::nullopt;
  return take(*length);
}

std::optional<std::string> ByteCursor::read_text() {
  auto bytes = read_bytes();
  // Invalid UTF-8 counts as a failed read, so the names and labels in decoded entries are
  // well-formed text.
  if (!bytes || !store::is_valid_utf8(text_of(*bytes))) return std::nullopt;
  return std::string(text_of(*bytes));
}

// The counterpart of read_bytes. The size must fit in 32 bits, as the prefix is narrowed to that.
void seedproof_put_bytes(Bytes& buffer, std::span<const std::uint8_t> bytes) {
  put_u32(buffer, static_cast<std::uint32_t>(bytes.size()));
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

// The same pass as the pairing Seed's roster section, with each entry's subnet written.
Bytes encode_roster_exchange(const std::vector<store::RosterEntry>& members,
                             const std::vector<store::Tombstone>& tombstones) {
  Bytes buffer;
  net::pairing::put_roster_section(buffer, members, tombstones,
                                   net::pairing::SubnetField::kWritten);
  return buffer;
}

std::optional<RosterSnapshot> decode_roster_exchange(std::span<const std::uint8_t> payload) {
  ByteCursor cursor(payload);
  RosterSnapshot snapshot;
  auto member_count = cursor.read_u32();
  if (!member_count) return std::nullopt;
  // No space is reserved from the count, which is the sender's claim: a count far above the real
  // entries fails at the first short read instead of allocating for all of them.
  for (std::uint32_t i = 0; i < *member_count; ++i) {
    auto member = read_member(cursor);
    if (!member) return std::nullopt;
    snapshot.members.push_back(std::move(*member));
  }
  auto tombstone_count = cursor.read_u32();
  // The second count is required even when there are no tombstones; a payload that stops after the
  // members is refused.
  if (!tombstone_count) return std::nullopt;
  for (std::uint32_t i = 0; i < *tombstone_count; ++i) {
    auto tombstone = read_tombstone(cursor);
    if (!tombstone) return std::nullopt;
    snapshot.tombstones.push_back(std::move(*tombstone));
  }
  // Leftover bytes mean the two sides disagree on the layout, so the snapshot is dropped although
  // every field was read.
  if (!cursor.at_end()) return std::nullopt;
  return snapshot;
}

Bytes roster_exchange_payload(const RosterSnapshot& snapshot) {
  Bytes payload = encode_roster_exchange(snapshot.members, snapshot.tombstones);
  // An oversized roster is replaced by an empty exchange, not cut short: the peer still gets a
  // message it can decode, and no part of the list passes for the whole. A payload of exactly the
  // maximum is sent as it is.
  if (payload.size() > SEEDPROOF_FRAME_MAX) return encode_roster_exchange({}, {});
  return payload;
}

std::vector<SeedPushEntry> build_seed_push(const std::vector<std::string>& toveled,
                                           const MembershipIndex& index) {
  std::vector<SeedPushEntry> entries;
  for (const std::string& name : toveled) {
    auto found = index.find(name);
    // A name without an index entry is skipped, so the push can hold fewer entries than names; the
    // order of the names is kept.
    if (found == index.end()) continue;
    entries.push_back(SeedPushEntry{name, found->second.seed, found->second.epoch});
  }
  return entries;
}

// One subnet "lab" with a seed of 32 bytes, say, takes 55 bytes: 4 for the count, 4 + 3 for the
// name, 4 + 32 for the seed and 8 for the epoch.
Bytes encode_seed_push(const std::vector<SeedPushEntry>& entries) {
  Bytes buffer;
  put_u32(buffer, static_cast<std::uint32_t>(entries.size()));
  for (const SeedPushEntry& entry : entries) {
    seedproof_put_bytes(buffer, bytes_of(entry.subnet));
    seedproof_put_bytes(buffer, entry.seed);
    put_u64(buffer, entry.epoch);
  }
  return buffer;
}

std::optional<std::vector<SeedPushEntry>> decode_seed_push(std::span<const std::uint8_t> payload) {
  ByteCursor cursor(payload);
  std::vector<SeedPushEntry> entries;
  auto count = cursor.read_u32();
  if (!count) return std::nullopt;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto subnet = cursor.read_text();
    auto seed = subnet ? cursor.read_bytes() : std::nullopt;
    auto epoch = seed ? cursor.read_u64() : std::nullopt;
    if (!epoch) return std::nullopt;
    // The seed is still a view into the payload up to here; copying it lets the entries outlive
    // the received frame.
    entries.push_back(SeedPushEntry{std::move(*subnet), Bytes(seed->begin(), seed->end()), *epoch});
  }
  if (!cursor.at_end()) return std::nullopt;
  return entries;
}

}  // namespace zor::daemon
