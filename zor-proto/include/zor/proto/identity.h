// Node identity: the node's Ed25519 key pair and the public keys of peers.
//
//   zor::proto::NodeKey key = zor::proto::NodeKey::generate();
//   std::string id = key.public_key().to_hex();  // 64 lowercase hex characters
//
//   auto peer = zor::proto::NodePublicKey::from_bytes(remote_id);  // 32 bytes from the wire
//   if (!peer) return fail(peer.error().to_string());  // "invalid ed25519 public key"
//
// All types are plain values: no shared state, safe to move between threads and to read from
// several threads at once. Nothing here touches a file; a secret key lives in memory only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

namespace zor::proto {

// The error of turning outside bytes into identity values. Only BadPublicKey comes from an
// operation here; BadHex and BadLength are for parsers of identifiers from text.
class IdentityParseError {
 public:
  enum class Kind { BadHex, BadLength, BadPublicKey };

  struct BadHex {
    friend bool operator==(const BadHex&, const BadHex&) = default;
  };
  struct BadLength {
    std::size_t expected = 0;
    std::size_t got = 0;
    friend bool operator==(const BadLength&, const BadLength&) = default;
  };
  struct BadPublicKey {
    friend bool operator==(const BadPublicKey&, const BadPublicKey&) = default;
  };

  IdentityParseError(BadHex v) : value_(v) {}
  IdentityParseError(BadLength v) : value_(v) {}
  IdentityParseError(BadPublicKey v) : value_(v) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The fields of a BadLength error; null for the other kinds.
  const BadLength* bad_length() const { return std::get_if<BadLength>(&value_); }

  // The fixed display text, e.g. "bad length: expected 32 bytes, got 31".
  std::string to_string() const;
  // The diagnostic form, e.g. "BadLength { expected: 32, got: 31 }" or "BadPublicKey".
  std::string debug_string() const;

  friend bool operator==(const IdentityParseError&, const IdentityParseError&) = default;

 private:
  // Alternatives in the order of Kind, so that the index is the kind.
  std::variant<BadHex, BadLength, BadPublicKey> value_;
};

// A point of the Ed25519 curve in affine coordinates, each a fully reduced field element in
// little-endian byte order.
struct EdwardsPoint {
  std::array<std::uint8_t, 32> x{};
  std::array<std::uint8_t, 32> y{};
  friend bool operator==(const EdwardsPoint&, const EdwardsPoint&) = default;
};

// An Ed25519 public key that is known to decode to a curve point. Made only by from_bytes or
// NodeKey::public_key, so holding one proves the bytes decode.
class NodePublicKey {
 public:
  // Accepts every encoding whose y has a matching x, with no further test: small-order points,
  // the neutral element, y of p or more (taken mod p) and a set sign bit with x = 0 all pass, so
  // that every key a peer may present is accepted. Fails only with BadPublicKey.
  static std::expected<NodePublicKey, IdentityParseError> from_bytes(
      std::span<const std::uint8_t, 32> bytes);

  // The encoding exactly as given or derived, never re-encoded.
  const std::array<std::uint8_t, 32>& to_bytes() const { return bytes_; }
  // The node identifier: to_hex of to_bytes, always 64 characters.
  std::string to_hex() const;
  // The point decoded when the key was made.
  const EdwardsPoint& point() const { return point_; }

  friend bool operator==(const NodePublicKey& a, const NodePublicKey& b) {
    return a.bytes_ == b.bytes_;
  }

 private:
  NodePublicKey(const std::array<std::uint8_t, 32>& bytes, const EdwardsPoint& point)
      : bytes_(bytes), point_(point) {}

  std::array<std::uint8_t, 32> bytes_;
  EdwardsPoint point_;
};

// The node's Ed25519 signing key: the 32-byte secret and the public key derived from it by
// RFC 8032. Every copy wipes its own secret when destroyed; a moved-from key still holds (and
// wipes) its bytes.
class NodeKey {
 public:
  // 32 bytes from the operating system's random source. The program stops if libsodium cannot
  // start, since there is no safe fallback source.
  static NodeKey generate();
  // Deterministic: the same secret always gives the same public key.
  static NodeKey from_secret_bytes(std::span<const std::uint8_t, 32> secret);

  NodeKey(const NodeKey&) = default;
  NodeKey& operator=(const NodeKey&) = default;
  ~NodeKey();

  // A copy of the secret; wiping it is the caller's business.
  std::array<std::uint8_t, 32> secret_bytes() const { return secret_; }
  NodePublicKey public_key() const { return public_; }

 private:
  NodeKey(std::span<const std::uint8_t, 32> secret, const NodePublicKey& public_key);

  std::array<std::uint8_t, 32> secret_;
  NodePublicKey public_;
};

}  // namespace zor::proto
