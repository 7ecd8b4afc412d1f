/*
 * Turns subscriber messages into JSON envelopes that hold a protocol version, a kind and a
 * payload. A message builds its payload object and wraps it under a fixed kind string. The ordered
 * JSON type keeps keys in insertion order, so the order of the assignments is the order of the
 * keys in the output.
 */
#include "zor/daemon/subscriber/msg.h"

#include <utility>

#include "zor/daemon/subscriber/base64.h"

namespace zor::daemon {

using nlohmann::ordered_json;

Envelope::Envelope(std::string kind, ordered_json payload)
    : protocol_version(kEnvelopeProtocolVersion),
      kind(std::move(kind)),
      payload(std::move(payload)) {}

ordered_json Envelope::to_json() const {
  ordered_json json = ordered_json::object();
  json["protocol_version"] = protocol_version;
  json["kind"] = kind;
  json["payload"] = payload;
  return json;
}

ordered_json NetPresenceEvent::to_json() const {
  ordered_json json = ordered_json::object();
  json["seq"] = seq;
  json["kind"] = kind;
  json["conn_id"] = conn_id;
  json["remote_id_hex"] = remote_id_hex;
  return json;
}

Envelope NetPresenceEvent::into_envelope() const {
  return Envelope("net-presence-event", to_json());
}

ordered_json NetStreamData::to_json() const {
  ordered_json json = ordered_json::object();
  json["stream_id"] = stream_id;
  json["seq"] = seq;
  json["data_b64"] = data_b64;
  return json;
}

// Keep the keys and their order in step with to_json, since the payload is built separately here.
Envelope NetStreamData::into_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                      std::span<const std::uint8_t> bytes) {
  // The fields of to_json, with the Base64 text moved in rather than copied: it is a third larger
  // than the chunk.
  ordered_json json = ordered_json::object();
  json["stream_id"] = stream_id;
  json["seq"] = seq;
  json["data_b64"] = b64_encode(bytes);
  return Envelope("net-stream-data", std::move(json));
}

ordered_json NetStreamEof::to_json() const {
  ordered_json json = ordered_json::object();
  json["stream_id"] = stream_id;
  json["next_seq"] = next_seq;
  return json;
}

// next_seq is one past the last chunk's number: after chunks 0 and 1 it is 2, and for a stream
// without data it is 0.
Envelope NetStreamEof::into_envelope(std::uint64_t stream_id, std::uint64_t next_seq) {
  const NetStreamEof message{.stream_id = stream_id, .next_seq = next_seq};
  return Envelope("net-stream-eof", message.to_json());
}

}  // namespace zor::daemon
