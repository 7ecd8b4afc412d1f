// A reader over one pairing payload that never reads past its end.
//
//   FrameCursor cursor(payload);
//   auto subnet = cursor.take_string("subnet name");  // "subnet name not utf-8" on bad UTF-8
//   auto step = cursor.take_u64();
//
// Every read moves the position past what it took; a failed read leaves the position where it
// was, length prefix included. The cursor borrows the payload, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zor/net/pairing/pair_error.h"
#include "zor/net/pairing/wire.h"
#include "zor/proto/crypto.h"

namespace zor::net::pairing {

class FrameCursor {
 public:
  explicit FrameCursor(proto::ByteView payload) : payload_(payload) {}

  // The next n bytes, or "frame truncated" when fewer remain.
  std::expected<proto::ByteView, PairError> take(std::size_t n);
  // Bytes left; 0 when none.
  std::size_t remaining() const { return payload_.size() - position_; }

  // A u32 length, then that many bytes; a length above PAIR_FRAME_MAX is "field length out of
  // range" before any byte of the field is taken.
  std::expected<proto::ByteView, PairError> take_len_prefixed();
  // take_len_prefixed, then a UTF-8 check that fails with "<field_name> not utf-8".
  std::expected<std::string, PairError> take_string(std::string_view field_name);

  std::expected<std::uint8_t, PairError> take_u8();
  std::expected<std::uint32_t, PairError> take_u32();
  std::expected<std::uint64_t, PairError> take_u64();
  std::expected<WireTag, PairError> take_tag();
  std::expected<SubnetSeed, PairError> take_seed();

 private:
  proto::ByteView payload_;
  std::size_t position_ = 0;
};

}  // namespace zor::net::pairing
