/*
 * Decodes the payload of one pairing frame into a PairMessage. decode_pair_message reads the first
 * byte as a tag and passes the same cursor on to the decoder for that tag, so each decoder starts
 * at the byte after it. Decoders take their fields in wire order, and the order of the reads is
 * therefore the format itself. The first read that fails ends the work, and its error is handed up
 * unchanged.
 */
#include <string>
#include <utility>

#include "zor/net/pairing/frame_cursor.h"
#include "zor/net/pairing/roster_section.h"
#include "zor/net/pairing/wire.h"

namespace zor::net::pairing {
namespace {

using Decoded = std::expected<PairMessage, PairError>;

Decoded decode_hello(FrameCursor& cursor) {
  PairMessage::Hello hello;
  auto subnet = cursor.take_string("subnet name");
  if (!subnet) return std::unexpected(subnet.error());
  hello.subnet = std::move(*subnet);
  auto step = cursor.take_u64();
  if (!step) return std::unexpected(step.error());
  hello.step = *step;
  // A hello may end after the step, and then intro keeps its default. A single byte more commits
  // the frame to a full intro: both strings must be read, or the whole hello fails.
  if (cursor.remaining() == 0) return hello;
  auto label = cursor.take_string("intro label");
  if (!label) return std::unexpected(label.error());
  auto machine_id = cursor.take_string("intro machine id");
  if (!machine_id) return std::unexpected(machine_id.error());
  hello.intro = JoinerIntro{std::move(*label), std::move(*machine_id)};
  return hello;
}

Decoded decode_announce(FrameCursor& cursor) {
  auto epoch = cursor.take_u64();
  if (!epoch) return std::unexpected(epoch.error());
  return PairMessage::Announce{*epoch};
}

Decoded decode_spake1(FrameCursor& cursor) {
  auto msg = cursor.take_len_prefixed();
  if (!msg) return std::unexpected(msg.error());
  // The bytes are copied into a buffer that the message owns.
  return PairMessage::Spake1{proto::Bytes(msg->begin(), msg->end())};
}

Decoded decode_spake2(FrameCursor& cursor) {
  auto msg = cursor.take_len_prefixed();
  if (!msg) return std::unexpected(msg.error());
  auto tag = cursor.take_tag();
  if (!tag) return std::unexpected(tag.error());
  return PairMessage::Spake2{proto::Bytes(msg->begin(), msg->end()), *tag};
}

Decoded decode_confirm(FrameCursor& cursor) {
  auto tag = cursor.take_tag();
  if (!tag) return std::unexpected(tag.error());
  return PairMessage::Confirm{*tag};
}

Decoded decode_done(FrameCursor& cursor) {
  auto ok = cursor.take_u8();
  if (!ok) return std::unexpected(ok.error());
  // Every nonzero byte counts as true, so 2 reads like 1; encode_done writes just 0 or 1.
  return PairMessage::Done{*ok != 0};
}

Decoded decode_seed(FrameCursor& cursor) {
  PairMessage::Seed seed;
  auto bytes = cursor.take_seed();
  if (!bytes) return std::unexpected(bytes.error());
  seed.seed = *bytes;
  auto epoch = cursor.take_u64();
  if (!epoch) return std::unexpected(epoch.error());
  seed.epoch = *epoch;
  // A seed may also end after the epoch, which leaves both lists at their defaults. If bytes
  // remain they must decode as a roster section, else the seed is refused with it.
  if (cursor.remaining() == 0) return seed;
  auto section = decode_roster_section(cursor);
  if (!section) return std::unexpected(section.error());
  seed.members = std::move(section->members);
  seed.tombstones = std::move(section->tombstones);
  return seed;
}

Decoded decode_abort(FrameCursor& cursor) {
  auto reason = cursor.take_u8();
  if (!reason) return std::unexpected(reason.error());
  auto value = cursor.take_u64();
  if (!value) return std::unexpected(value.error());
  return PairMessage::Abort{*reason, *value};
}

}  // namespace

std::expected<PairMessage, PairError> decode_pair_message(proto::ByteView payload) {
  FrameCursor cursor(payload);
  auto tag = cursor.take_u8();
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case 0:
      return decode_abort(cursor);
    case 1:
      return decode_hello(cursor);
    case 2:
      return decode_announce(cursor);
    case 3:
      return decode_spake1(cursor);
    case 4:
      return decode_spake2(cursor);
    case 5:
      return decode_confirm(cursor);
    case 6:
      return decode_done(cursor);
    case 7:
      return decode_seed(cursor);
    default:
      // The tag is converted to unsigned to be printed as a number: 9 gives "unknown frame tag 9".
      return std::unexpected(
          PairError::Protocol{"unknown frame tag " + std::to_string(unsigned{*tag})});
  }
}

}  // namespace zor::net::pairing
