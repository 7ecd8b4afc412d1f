// Builds pairing payloads field by field in the wire's encodings, for decoder tests that need
// bytes no encoder of ours would write.
//
//   proto::Bytes p = PayloadBuilder{}.u8(1).text("home").u64(7).bytes;
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zor/proto/big_endian.h"
#include "zor/net/pairing/wire.h"
#include "zor/proto/crypto.h"

namespace zor::net::testing {

struct PayloadBuilder {
  proto::Bytes bytes;

  PayloadBuilder& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  PayloadBuilder& u32(std::uint32_t v) {
    append_be32(bytes, v);
    return *this;
  }
  PayloadBuilder& u64(std::uint64_t v) {
    append_be64(bytes, v);
    return *this;
  }
  // A length-prefixed field.
  PayloadBuilder& text(std::string_view v) {
    pairing::put_len_prefixed(bytes, proto::as_bytes(v));
    return *this;
  }
  PayloadBuilder& fill(std::size_t n, std::uint8_t v) {
    bytes.insert(bytes.end(), n, v);
    return *this;
  }
};

}  // namespace zor::net::testing
