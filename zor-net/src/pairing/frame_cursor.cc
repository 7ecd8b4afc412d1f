/*
 * Reads the fields of one frame payload front to back, with take as the single place that checks
 * bounds and advances the position. The integer, tag and seed readers ask it for a fixed size,
 * while strings go through a length prefix first. Views returned by take point into the payload
 * and must not outlive it; strings and arrays are copies.
 */
#include "zor/net/pairing/frame_cursor.h"

#include <algorithm>

#include "zor/proto/big_endian.h"
#include "zor/store/text.h"

namespace zor::net::pairing {
namespace {

template <class Array>
std::expected<Array, PairError> take_array(FrameCursor& cursor) {
  auto bytes = cursor.take(std::tuple_size_v<Array>);
  if (!bytes) return std::unexpected(bytes.error());
  Array out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::expected<proto::ByteView, PairError> FrameCursor::take(std::size_t n) {
  // Compared as "n > what is left" so that no sum can overflow.
  if (n > remaining()) return std::unexpected(PairError::Protocol{"frame truncated"});
  const proto::ByteView out = payload_.subspan(position_, n);
  position_ += n;
  return out;
}

// Fails without consuming anything: with a prefix of 5 and only 2 bytes behind it, take refuses
// and the position returns to the prefix, although take_u32 had already moved past it.
std::expected<proto::ByteView, PairError> FrameCursor::take_len_prefixed() {
  const std::size_t start = position_;
  auto len = take_u32();
  if (!len) return std::unexpected(len.error());
  auto bytes = *len > PAIR_FRAME_MAX
                   ? std::unexpected(PairError::Protocol{"field length out of range"})
                   : take(*len);
  if (!bytes) position_ = start;
  return bytes;
}

std::expected<std::string, PairError> FrameCursor::take_string(std::string_view field_name) {
  auto bytes = take_len_prefixed();
  if (!bytes) return std::unexpected(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  // The field is already consumed here, so unlike a truncated one, bad text leaves the cursor
  // after it.
  if (!store::is_valid_utf8(text)) {
    return std::unexpected(PairError::Protocol{std::string(field_name) + " not utf-8"});
  }
  return text;
}

std::expected<std::uint8_t, PairError> FrameCursor::take_u8() {
  auto bytes = take(1);
  if (!bytes) return std::unexpected(bytes.error());
  return (*bytes)[0];
}

std::expected<std::uint32_t, PairError> FrameCursor::take_u32() {
  auto bytes = take(4);
  if (!bytes) return std::unexpected(bytes.error());
  return read_be32(*bytes);
}

std::expected<std::uint64_t, PairError> FrameCursor::take_u64() {
  auto bytes = take(8);
  if (!bytes) return std::unexpected(bytes.error());
  return read_be64(*bytes);
}

std::expected<WireTag, PairError> FrameCursor::take_tag() { return take_array<WireTag>(*this); }

std::expected<SubnetSeed, PairError> FrameCursor::take_seed() {
  return take_array<SubnetSeed>(*this);
}

}  // namespace zor::net::pairing
