#include "conn_road.h"

namespace zor::daemon {

// No pairing responder runs on this host yet: the connection is released, which closes it.
asio::awaitable<void> serve_pairing(quic::Connection conn, proto::NodePublicKey,
                                    std::shared_ptr<PairingSlot>) {
  conn.close(0, "");
  co_return;
}

}  // namespace zor::daemon
