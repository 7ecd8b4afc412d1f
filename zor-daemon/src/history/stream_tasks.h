// Streams a peer opens on a registered connection: accepted one at a time, each read to its
// end by a pump of its own into its history.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "zor/daemon/host/net_host_shared.h"

namespace zor::daemon {

inline constexpr std::size_t kStreamChunkMax = 65536;

asio::awaitable<void> connection_stream_task(quic::Connection conn, std::string remote_id_hex,
                                             std::shared_ptr<NetHostShared> shared,
                                             std::uint64_t conn_id);

std::uint64_t register_stream(const std::shared_ptr<NetHostShared>& shared, std::uint64_t conn_id,
                              const std::string& remote_id_hex, quic::SendStream send,
                              quic::RecvStream recv, bool locally_opened);

}  // namespace zor::daemon
