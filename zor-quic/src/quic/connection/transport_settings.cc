#include "quic/connection/transport_settings.h"

#include "quic/endpoint/clock.h"

namespace zor::quic::detail {

namespace {

// Connection IDs each side keeps ready for the other; each one is a route in the peer's table.
constexpr std::uint64_t kActiveConnectionIdLimit = 4;

}  // namespace

ngtcp2_settings make_settings(const TransportConfig& config, ngtcp2_tstamp initial_ts) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = initial_ts;
  settings.handshake_timeout = to_ngtcp2(config.handshake_timeout);
  settings.max_stream_window = config.max_stream_receive_window;
  // Every packet that asks for an ACK may have it in the next packet we send. Otherwise ngtcp2
  // puts the ACK into a packet only once its own ACK delay (an eighth of the RTT) has passed, so
  // an answer written sooner leaves without it and the ACK follows alone. The delaying is the
  // connection's: it holds the ACK for the application's answer (see ConnImpl::expect_reply).
  settings.ack_thresh = 1;
  settings.max_window = config.max_connection_receive_window;
  return settings;
}

ngtcp2_transport_params make_transport_params(const TransportConfig& config) {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = config.max_streams_bidi;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = config.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = config.stream_receive_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = config.connection_receive_window;
  params.max_idle_timeout = to_ngtcp2(config.max_idle_timeout);
  params.active_connection_id_limit = kActiveConnectionIdLimit;
  return params;
}

}  // namespace zor::quic::detail
