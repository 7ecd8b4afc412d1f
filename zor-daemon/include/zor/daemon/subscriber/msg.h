// The messages a network host reports to its subscriber, and the envelope around each.
//
//   NetPresenceEvent event{.seq = 0, .kind = "connected", .conn_id = 1, .remote_id_hex = id};
//   Envelope envelope = event.into_envelope();
//   envelope.to_json().dump();
//   // {"protocol_version":1,"kind":"net-presence-event","payload":{"seq":0,"kind":"connected",
//   //  "conn_id":1,"remote_id_hex":"..."}}
//
// Readers depend on the key order, so every object is an `ordered_json` built key by key in the
// order of its fields below. Plain values; safe to use from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

namespace zor::daemon {

inline constexpr std::uint32_t kEnvelopeProtocolVersion = 1;

struct Envelope {
  // `kind` is the message kind in kebab case; `protocol_version` is always 1.
  Envelope(std::string kind, nlohmann::ordered_json payload);

  // {"protocol_version", "kind", "payload"} in that order.
  nlohmann::ordered_json to_json() const;

  std::uint32_t protocol_version;
  std::string kind;
  nlohmann::ordered_json payload;
};

// A connection was registered ("connected") or has closed ("disconnected").
struct NetPresenceEvent {
  std::uint64_t seq = 0;
  std::string kind;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;

  nlohmann::ordered_json to_json() const;
  // kind "net-presence-event"
  Envelope into_envelope() const;
  bool operator==(const NetPresenceEvent&) const = default;
};

// One chunk received on a stream, as Base64 text.
struct NetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;

  nlohmann::ordered_json to_json() const;
  // kind "net-stream-data"
  static Envelope into_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                std::span<const std::uint8_t> bytes);
};

// The end of a stream; `next_seq` is the number of chunks it delivered.
struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;

  nlohmann::ordered_json to_json() const;
  // kind "net-stream-eof"
  static Envelope into_envelope(std::uint64_t stream_id, std::uint64_t next_seq);
};

}  // namespace zor::daemon
