// ngtcp2 settings and local transport parameters from a TransportConfig.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include "zor/quic/config.h"

namespace zor::quic::detail {

// `initial_ts` is the connection's creation time (now_ns()).
ngtcp2_settings make_settings(const TransportConfig& config, ngtcp2_tstamp initial_ts);

// The acceptor adds its original DCID and stateless-reset token to these.
ngtcp2_transport_params make_transport_params(const TransportConfig& config);

}  // namespace zor::quic::detail
