// The pairing wire protocol: the messages of the ceremony's one bidirectional stream on
// "zor-core/pair/0", the encoders of what the accepting side sends and the decoder of all.
//
//   proto::Bytes payload = encode_announce(epoch);
//   auto message = decode_pair_message(payload);
//   if (auto* hello = message->get_if<PairMessage::Hello>()) ...
//
// Payload = tag byte, then the kind's fields in this order (numbers big-endian; "bytes" and
// "text" = u32 length n <= 65536, then n bytes, text being UTF-8; tag 32 bytes; seed 20 bytes):
//   0 Abort     reason u8, value u64
//   1 Hello     subnet text, step u64, [label text, machine_id text]  (tail only if bytes remain)
//   2 Announce  epoch u64
//   3 Spake1    msg bytes
//   4 Spake2    msg bytes, tag
//   5 Confirm   tag
//   6 Done      ok u8 (0 = false, anything else = true)
//   7 Seed      seed, epoch u64, [roster section]  (see roster_section.h; only if bytes remain)
// Bytes after the last field are ignored. Framing (a u32 length before each payload) lives in
// frame_io.h. Pure functions, safe from any thread; decoding never throws on peer bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zor/net/pairing/pair_error.h"
#include "zor/net/pairing/totp.h"
#include "zor/proto/crypto.h"
#include "zor/store/roster_store.h"

namespace zor::net::pairing {

// Largest frame payload, and largest length of a length-prefixed field.
inline constexpr std::size_t PAIR_FRAME_MAX = 65536;
// Bytes of a key-confirmation tag.
inline constexpr std::size_t TAG_LEN = 32;

using WireTag = std::array<std::uint8_t, TAG_LEN>;
// TOTP_SEED_LEN (totp.h) bytes, the key of the pairing code.
using SubnetSeed = std::array<std::uint8_t, TOTP_SEED_LEN>;

// The joining machine's label and machine identifier: both or neither travel in a Hello.
struct JoinerIntro {
  std::string label;
  std::string machine_id;
  friend bool operator==(const JoinerIntro&, const JoinerIntro&) = default;
};

// The meaning of an Abort's reason byte as the accepting side sends it; the decoder accepts any
// byte.
enum class AbortReason : std::uint8_t {
  Busy = 1,            // value 0: a ceremony for the subnet is already running
  RateLimited = 2,     // value: seconds to wait before trying again
  OutsideWindow = 3,   // value 0: the Hello's step is more than one step away
  UnknownSubnet = 4,   // value 0: the subnet is not held
  CeremonyFailed = 5,  // value 0: the stored seed is malformed, or the SPAKE2 step failed
};

class PairMessage {
 public:
  // Declaration order; the wire tag is the index plus one, except Abort's, which is 0.
  enum class Kind { Hello, Announce, Spake1, Spake2, Confirm, Done, Seed, Abort };

  struct Hello {
    std::string subnet;
    std::uint64_t step = 0;
    std::optional<JoinerIntro> intro;
  };
  struct Announce {
    std::uint64_t epoch = 0;
  };
  struct Spake1 {
    proto::Bytes msg;
  };
  struct Spake2 {
    proto::Bytes msg;
    WireTag tag{};
  };
  struct Confirm {
    WireTag tag{};
  };
  struct Done {
    bool ok = false;
  };
  // Decoded entries and tombstones have an empty `subnet`: the section belongs to the Hello's
  // subnet, and the receiver fills it in.
  struct Seed {
    SubnetSeed seed{};
    std::uint64_t epoch = 0;
    std::vector<store::RosterEntry> members;
    std::vector<store::Tombstone> tombstones;
  };
  struct Abort {
    std::uint8_t reason = 0;
    std::uint64_t value = 0;
  };

  using Value = std::variant<Hello, Announce, Spake1, Spake2, Confirm, Done, Seed, Abort>;

  template <class T>
  requires std::is_constructible_v<Value, T&&> PairMessage(T&& message)
      : value_(std::forward<T>(message)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value_);
  }
  const Value& value() const { return value_; }

 private:
  // Alternatives in the order of Kind, so that the index is the kind.
  Value value_;
};

// "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed" or "Abort".
std::string_view pair_kind_name(PairMessage::Kind kind);
std::string_view pair_kind_name(const PairMessage& message);

// PairError::Protocol "expected {}, got {}" with the expected and the received kind's names.
PairError unexpected_message(std::string_view expected, const PairMessage& received);

// Appends the length as u32 big-endian, then the bytes. The length is not checked against
// PAIR_FRAME_MAX.
void put_len_prefixed(proto::Bytes& out, proto::ByteView bytes);

// Encoders of the accepting side's messages; each returns a payload without the frame length.
proto::Bytes encode_abort(std::uint8_t reason, std::uint64_t value);  // 10 bytes
proto::Bytes encode_announce(std::uint64_t epoch);                    // 9 bytes
proto::Bytes encode_spake2(proto::ByteView msg, const WireTag& tag);  // 37 + msg bytes
proto::Bytes encode_done(bool ok);                                    // 2 bytes
// Always writes the roster section, so an empty roster gives 37 bytes. Entries' `subnet` fields
// are not written.
proto::Bytes encode_seed(const SubnetSeed& seed, std::uint64_t epoch,
                         const std::vector<store::RosterEntry>& members,
                         const std::vector<store::Tombstone>& tombstones);

// Stops at the first bad field; its PairError::Protocol says what was wrong.
std::expected<PairMessage, PairError> decode_pair_message(proto::ByteView payload);

}  // namespace zor::net::pairing
