// A QUIC connection whose handshake has completed: the remote key is verified and one
// application protocol (ALPN) is agreed.
//
//   Connection conn = *co_await endpoint->accept();
//   auto s = co_await conn.accept_bi();
//   ...
//   conn.close(0, "done");
//   CloseReason why = *co_await conn.closed();
//
// `Connection` is a cheap, copyable handle. The connection stays open while any handle to it
// (a Connection, or a half of one of its streams) exists, until either side closes it, it idles
// out, or its endpoint closes. Releasing the last handle closes it at once with application code
// 0 and an empty reason. Handles may be used and released on any thread. The awaitable
// operations honour Asio's per-operation cancellation; emit it where the awaiting coroutine runs.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zor/quic/connection/stream.h"
#include "zor/quic/error.h"
#include "zor/quic/key.h"

namespace zor::quic {

// One network path of a connection.
struct PathInfo {
  // For a path through a relay, a stand-in that means nothing outside this process.
  asio::ip::udp::endpoint remote;
  // The relay's URL for a path through a relay; empty for a direct path.
  std::string relay;
  // True once the connection no longer uses the path (always true after the connection closed).
  bool closed = false;
};

class Connection {
 public:
  // Copying shares the connection; there is no empty state (a move copies).
  Connection(const Connection&) = default;
  Connection& operator=(const Connection&) = default;
  ~Connection();

  // The negotiated application protocol.
  const std::string& alpn() const;
  // The peer's Ed25519 key, taken from its verified TLS handshake.
  const PublicKeyBytes& remote_key() const;
  // The connection's network paths as last seen.
  std::vector<PathInfo> paths() const;
  // Set once the connection is closed.
  std::optional<CloseReason> close_reason() const;

  // A new stream. The peer learns of it with the first bytes written (or the finish), not
  // before. Waits while the peer's stream limit is reached.
  asio::awaitable<Result<BiStream>> open_bi();
  // The next stream the peer opened. Errors: kConnectionClosed, kCancelled.
  asio::awaitable<Result<BiStream>> accept_bi();

  // Closes with an application code and a reason (at most 1024 bytes are sent). Unacknowledged
  // stream data is dropped. Does nothing on a closed connection.
  void close(std::uint64_t code, std::string_view reason);

  // Completes once the connection is closed, for any reason. Error: kCancelled only.
  asio::awaitable<Result<CloseReason>> closed();

 private:
  friend struct detail::HandleAccess;
  explicit Connection(std::shared_ptr<detail::ConnHandle> handle);

  std::shared_ptr<detail::ConnHandle> handle_;
};

}  // namespace zor::quic
