/*
 * Carries the application's calls on a connection over to its endpoint core. Opening a stream,
 * accepting one and waiting for the end are small operations whose `poll` either yields a result
 * or registers on the connection's events, to be polled again after a wake. The plain getters read
 * the connection directly instead.
 */
#include "zor/quic/connection/connection.h"

#include "quic/connection/handles.h"
#include "quic/connection/pending.h"

namespace zor::quic {

namespace detail {

// The posted close holds the connection itself, not `this`, which may be gone by the time it runs.
ConnHandle::~ConnHandle() {
  // The application let go of the connection: tell the peer now rather than at the idle time-out.
  core()->post_flushed([conn = conn_] { conn->close(0, {}); });
}

namespace {

// Callers must have seen a close reason first: it is dereferenced unchecked.
Error closed_error(const ConnImpl& conn) {
  return Error{ErrorCode::kConnectionClosed, conn.close_reason()->message()};
}

struct OpenBiOp {
  using Result = quic::Result<BiStream>;
  std::shared_ptr<ConnHandle> handle;

  std::optional<Result> poll(Pending& self) {
    ConnImpl& conn = handle->conn();
    if (conn.close_reason()) return std::unexpected(closed_error(conn));
    // No stream means the peer's limit is reached; more credit or a close wakes the wait.
    if (auto stream = conn.open_stream()) return HandleAccess::bi_stream(stream, handle);
    self.wait_on(conn.events());
    return std::nullopt;
  }
  Result cancel() { return std::unexpected(Error{ErrorCode::kCancelled, {}}); }
};

struct AcceptBiOp {
  using Result = quic::Result<BiStream>;
  std::shared_ptr<ConnHandle> handle;

  std::optional<Result> poll(Pending& self) {
    ConnImpl& conn = handle->conn();
    // Taken before the close check, so a stream still queued is handed out even after the close.
    if (auto stream = conn.next_incoming_stream()) return HandleAccess::bi_stream(stream, handle);
    if (conn.close_reason()) return std::unexpected(closed_error(conn));
    self.wait_on(conn.events());
    return std::nullopt;
  }
  Result cancel() { return std::unexpected(Error{ErrorCode::kCancelled, {}}); }
};

struct ClosedOp {
  using Result = quic::Result<CloseReason>;
  std::shared_ptr<ConnImpl> conn;

  std::optional<Result> poll(Pending& self) {
    if (const auto& reason = conn->close_reason()) return *reason;
    self.wait_on(conn->events());
    return std::nullopt;
  }
  Result cancel() { return std::unexpected(Error{ErrorCode::kCancelled, {}}); }
};

}  // namespace

}  // namespace detail

Connection::Connection(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}

Connection::~Connection() = default;

const std::string& Connection::alpn() const { return handle_->conn().alpn(); }

const PublicKeyBytes& Connection::remote_key() const { return handle_->conn().remote_key(); }

std::vector<PathInfo> Connection::paths() const { return handle_->conn().paths(); }

std::optional<CloseReason> Connection::close_reason() const {
  return handle_->conn().close_reason_snapshot();
}

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  // The operation shares the handle, so dropping the Connection during the wait does not close it.
  return detail::async_pending(handle_->core(), detail::OpenBiOp{handle_});
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  return detail::async_pending(handle_->core(), detail::AcceptBiOp{handle_});
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  // Owns a copy of `reason`, as the caller's view may not outlive this call.
  handle_->core()->dispatch_flushed(
      [conn = handle_->ptr(), code, reason = std::string(reason)] { conn->close(code, reason); });
}

asio::awaitable<Result<CloseReason>> Connection::closed() {
  // Holds the connection, not a handle: waiting for the end must not keep it open.
  return detail::async_pending(handle_->core(), detail::ClosedOp{handle_->ptr()});
}

}  // namespace zor::quic
