/*
 * Builds the payloads for five of the tags that decode_pair_message switches on. Each one starts
 * with its tag byte and appends the fields in the order in which the matching decoder takes them,
 * so a change here needs the same change there.
 */
#include "zor/proto/big_endian.h"
#include "zor/net/pairing/roster_section.h"
#include "zor/net/pairing/wire.h"

namespace zor::net::pairing {
namespace {

// These must equal the case labels in decode_pair_message, where 1, 3 and 5 stand for hello,
// spake1 and confirm.
constexpr std::uint8_t kAbortTag = 0;
constexpr std::uint8_t kAnnounceTag = 2;
constexpr std::uint8_t kSpake2Tag = 4;
constexpr std::uint8_t kDoneTag = 6;
constexpr std::uint8_t kSeedTag = 7;

}  // namespace

void put_len_prefixed(proto::Bytes& out, proto::ByteView bytes) {
  // The size is narrowed to 32 bits, so callers must pass less than 4 GiB.
  append_be32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

proto::Bytes encode_abort(std::uint8_t reason, std::uint64_t value) {
  proto::Bytes out{kAbortTag, reason};
  append_be64(out, value);
  return out;
}

proto::Bytes encode_announce(std::uint64_t epoch) {
  proto::Bytes out{kAnnounceTag};
  append_be64(out, epoch);
  return out;
}

proto::Bytes encode_spake2(proto::ByteView msg, const WireTag& tag) {
  proto::Bytes out{kSpake2Tag};
  put_len_prefixed(out, msg);
  // The tag follows without a length, since take_tag on the reading side is given none.
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

proto::Bytes encode_done(bool ok) { return {kDoneTag, static_cast<std::uint8_t>(ok ? 1 : 0)}; }

proto::Bytes encode_seed(const SubnetSeed& seed, std::uint64_t epoch,
                         const std::vector<store::RosterEntry>& members,
                         const std::vector<store::Tombstone>& tombstones) {
  proto::Bytes out{kSeedTag};
  out.insert(out.end(), seed.begin(), seed.end());
  append_be64(out, epoch);
  put_roster_section(out, members, tombstones);
  return out;
}

}  // namespace zor::net::pairing
