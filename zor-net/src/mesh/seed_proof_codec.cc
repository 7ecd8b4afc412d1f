/*
 * Encodes and decodes the messages of the seed-proof exchange. The first byte is the variant's
 * index and the rest is the body, so the order of the variant's alternatives is part of the wire
 * format and must agree with the cases 0 to 3 in the decoder's switch. Both sides rely on the same
 * layouts: a bare 32-byte value, a nonce with a list of length-prefixed names, or a list of epoch
 * and tag pairs. Decoding yields nullopt for a short body, an unknown first byte or bytes left
 * over, and does not return a partly read message.
 */
#include <algorithm>
#include <string_view>
#include <type_traits>

#include "zor/proto/big_endian.h"
#include "zor/net/mesh/seed_proof.h"
#include "zor/store/text.h"

namespace zor::net::mesh {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

constexpr std::size_t kFixedBodyLen = 32;
// 32 bytes of nonce, then the 4-byte count of names.
constexpr std::size_t kHelloHeaderLen = 36;
// An 8-byte epoch followed by a 32-byte tag.
constexpr std::size_t kProofEntryLen = 40;
// A decoding limit: a count of 3 is refused before anything is reserved or read.
constexpr std::size_t kMaxProofEntries = 2;
// A peer's count is a claim, not a size: reserve at most this many names before reading them.
constexpr std::size_t kMaxReservedNames = 64;

// Encoded sizes are estimates for the names (16 bytes each), exact for everything else.
std::size_t reserved_size(const SeedProofMessage& message) {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SeedProofMessage::Hello>) {
          // 37 is the index byte, the nonce and the count (1 + 32 + 4), so two names reserve 69
          // bytes. Longer names cost a reallocation, not a wrong result.
          return 37 + 16 * v.names.size();
        } else if constexpr (std::is_same_v<T, SeedProofMessage::Proofs>) {
          return 5 + kProofEntryLen * v.entries.size();
        } else {
          return 1 + kFixedBodyLen;
        }
      },
      message.value);
}

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

std::optional<SeedProofMessage> decode_hello(ByteView body) {
  // Covers the nonce and the count, so the copy and the read below stay inside the body.
  if (body.size() < kHelloHeaderLen) return std::nullopt;
  SeedProofMessage::Hello hello;
  std::copy_n(body.begin(), hello.nonce.size(), hello.nonce.begin());
  const std::uint32_t count = read_be32(body.subspan(32, 4));
  hello.names.reserve(std::min<std::size_t>(count, kMaxReservedNames));
  ByteView rest = body.subspan(kHelloHeaderLen);
  // A round either consumes at least 4 bytes or returns, so an inflated count ends as soon as the
  // body runs out.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (rest.size() < 4) return std::nullopt;
    const std::uint32_t len = read_be32(rest);
    rest = rest.subspan(4);
    // Compares with what is left instead of adding to an offset, so a length near 2^32 cannot wrap
    // around.
    if (rest.size() < len) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(rest.data()), len);
    if (!zor::store::is_valid_utf8(name)) return std::nullopt;
    hello.names.emplace_back(name);
    rest = rest.subspan(len);
  }
  // Trailing bytes mean the count and the body disagree, so the message is refused.
  if (!rest.empty()) return std::nullopt;
  return SeedProofMessage{std::move(hello)};
}

std::optional<SeedProofMessage> decode_proofs(ByteView body) {
  if (body.size() < 4) return std::nullopt;
  const std::uint32_t count = read_be32(body);
  if (count > kMaxProofEntries) return std::nullopt;
  SeedProofMessage::Proofs proofs;
  proofs.entries.reserve(count);
  ByteView rest = body.subspan(4);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (rest.size() < kProofEntryLen) return std::nullopt;
    ProofEntry entry;
    entry.epoch = read_be64(rest);
    std::copy_n(rest.begin() + 8, entry.tag.size(), entry.tag.begin());
    proofs.entries.push_back(entry);
    rest = rest.subspan(kProofEntryLen);
  }
  if (!rest.empty()) return std::nullopt;
  return SeedProofMessage{std::move(proofs)};
}

}  // namespace

Bytes encode_seed_proof_message(const SeedProofMessage& message) {
  Bytes out;
  out.reserve(reserved_size(message));
  out.push_back(static_cast<std::uint8_t>(message.value.index()));
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SeedProofMessage::Hello>) {
          append(out, v.nonce);
          append_be32(out, static_cast<std::uint32_t>(v.names.size()));
          for (const std::string& name : v.names) {
            append_be32(out, static_cast<std::uint32_t>(name.size()));
            append(out, {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
          }
        } else if constexpr (std::is_same_v<T, SeedProofMessage::Proofs>) {
          append_be32(out, static_cast<std::uint32_t>(v.entries.size()));
          for (const ProofEntry& entry : v.entries) {
            append_be64(out, entry.epoch);
            append(out, entry.tag);
          }
        } else {
          // Serves both fixed alternatives; the index byte alone tells them apart on the wire.
          append(out, v.bytes);
        }
      },
      message.value);
  return out;
}

std::optional<SeedProofMessage> decode_seed_proof_message(ByteView payload) {
  // Must come first: subspan(1) and payload[0] need at least one byte.
  if (payload.empty()) return std::nullopt;
  const ByteView body = payload.subspan(1);
  switch (payload[0]) {
    case 0:
    case 1: {
      // The length must match exactly, since the copy below fills an array of that size.
      if (body.size() != kFixedBodyLen) return std::nullopt;
      std::array<std::uint8_t, kFixedBodyLen> bytes;
      std::copy(body.begin(), body.end(), bytes.begin());
      if (payload[0] == 0) return SeedProofMessage{SeedProofMessage::Fixed0{bytes}};
      return SeedProofMessage{SeedProofMessage::Fixed1{bytes}};
    }
    case 2:
      return decode_hello(body);
    case 3:
      return decode_proofs(body);
    default:
      return std::nullopt;
  }
}

}  // namespace zor::net::mesh
