// Transport settings of an endpoint, applied to every connection it makes or accepts.
//
//   zor::quic::TransportConfig config;               // the shipped values
//   config.keep_alive_interval = 100ms;              // tests shorten timers this way
//
// A plain value; copy it freely.
#pragma once

#include <chrono>
#include <cstdint>

namespace zor::quic {

struct TransportConfig {
  // A connection that has sent nothing for this long sends a PING, so a live peer never reaches
  // the idle time-out. Zero turns keep-alive off.
  std::chrono::milliseconds keep_alive_interval{15'000};
  // Announced as max_idle_timeout; QUIC uses the smaller of both sides' values.
  std::chrono::milliseconds max_idle_timeout{60'000};
  // Longer than any caller's own dial bound, so that the caller's time-out is the one reported.
  std::chrono::milliseconds handshake_timeout{60'000};
  // An accepted connection whose handshake has not completed by then is dropped: the dialer's
  // own bound, so that handshakes nobody completes free their slots soon.
  std::chrono::milliseconds incoming_handshake_timeout{10'000};

  // Bidirectional streams the peer may have open at once; credit returns as streams end.
  std::uint64_t max_streams_bidi = 100;
  // Initial receive windows; they are extended as the application reads, and may grow by
  // auto-tuning up to the caps below when the application keeps up.
  std::uint64_t stream_receive_window = 1 << 20;
  std::uint64_t connection_receive_window = 8 << 20;
  std::uint64_t max_stream_receive_window = 16 << 20;
  std::uint64_t max_connection_receive_window = 24 << 20;
  // Bytes a stream buffers for sending (not yet acknowledged) before write_all waits.
  std::uint64_t stream_send_buffer = 4 << 20;
};

}  // namespace zor::quic
