// A meet point: an extra endpoint bound with the key of (subnet name, step), where a joiner who
// knows only the subnet's name asks for a member's main address.
//
//   auto meet = co_await serve_meet("home", step, relay_mode, true, BindMode::Loopback());
//   if (!meet) return report(meet.error().to_string());   // "endpoint bind failed: ..."
//   for (;;) {
//     auto answered = co_await answer_meet(*meet, endpoint_addr(*main_endpoint));
//     if (!answered) report(answered.error().to_string());  // "rendezvous meet ...: ..."
//   }
//
// The exchange, joiner first: connect to the meet identifier with kMeetProtocol; open one
// bidirectional stream; send a probe of at most MEET_PROBE_MAX bytes (any content, possibly
// none) and finish. The meet point then writes, in one write, the length of the address record's
// compact JSON as 4 bytes big-endian followed by that JSON, finishes its side, and waits for the
// joiner to close the connection. One connection is served at a time.
//
// Threads: runs on the caller's executor (the network host's runtime). An answer honours
// cancellation: cut short while it waits for a connection it fails as closed, later with the
// error of the step it was at.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zor/net/endpoint.h"
#include "zor/net/endpoint_address.h"
#include "zor/quic/endpoint/endpoint.h"

namespace zor::net::pairing {

inline constexpr std::string_view kMeetProtocol = "zor-core/pair-meet/0";

// The most bytes of a probe that are read; a longer probe fails the answer.
inline constexpr std::size_t MEET_PROBE_MAX = 4096;

// Why one meet request was not answered.
class MeetError {
 public:
  enum class Kind { Endpoint, Protocol };

  struct Endpoint {
    EndpointError error;
  };
  // "<step>: <the platform's error text>".
  struct Protocol {
    std::string text;
  };

  MeetError(Endpoint v) : value_(std::move(v)) {}
  MeetError(Protocol v) : value_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The payload of the variant T, or null when the error is of another kind.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // "rendezvous meet: {}" with the endpoint error's own display text, or
  // "rendezvous meet protocol error: {}".
  std::string to_string() const;

 private:
  // Alternatives in the order of Kind, so that the index is the kind.
  std::variant<Endpoint, Protocol> value_;
};

// The error of a meet endpoint that accepts no more connections:
// "rendezvous meet: endpoint bind failed: meet endpoint closed".
MeetError meet_closed_error();

// Binds the meet endpoint of (subnet, step) with kMeetProtocol as its only protocol. The bind's
// error is returned unchanged. The endpoint is closed when its last holder releases it.
asio::awaitable<std::expected<std::shared_ptr<quic::Endpoint>, EndpointError>> serve_meet(
    std::string subnet, std::uint64_t step, RelayMode relay_mode, bool no_local_lookup,
    BindMode bind);

// Answers exactly one meet request with `addr`: waits for the next connection, serves it, and
// returns once that connection has closed, however it ends (the joiner closes, the peer is lost,
// the idle time-out). A closed endpoint fails at once with meet_closed_error.
asio::awaitable<std::expected<void, MeetError>> answer_meet(
    std::shared_ptr<quic::Endpoint> meet_endpoint, AddressRecord addr);

}  // namespace zor::net::pairing
