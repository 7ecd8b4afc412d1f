/*
 * Turns calls on the two stream handles into work on the shared StreamImpl, which is touched only
 * on the endpoint's strand. Bad arguments and moved-from handles are answered at once. Other reads
 * and writes become operations that are polled until they finish, waiting on the stream's read or
 * write waiters in between. Finishing, resetting and dropping a handle send a closure to the
 * strand that holds both the stream and its connection.
 */
#include "zor/quic/connection/stream.h"

#include <string>

#include "quic/connection/handles.h"
#include "quic/connection/pending.h"

namespace zor::quic {

namespace detail {

namespace {

Error moved_from() { return Error{ErrorCode::kInvalidArgument, "stream handle was moved from"}; }

std::optional<Error> connection_error(const ConnImpl& conn) {
  if (const auto& reason = conn.close_reason()) {
    return Error{ErrorCode::kConnectionClosed, reason->message()};
  }
  return std::nullopt;
}

// Why a read that found neither bytes nor the end cannot wait for more, if it cannot.
std::optional<Error> read_failure(const StreamImpl& s) {
  // The reset is tested first, so a stream reset before its connection closed still reports the
  // peer's code.
  if (auto code = s.reset_code()) {
    return Error{ErrorCode::kStreamReset, "code " + std::to_string(*code)};
  }
  return connection_error(s.conn());
}

// `out` lives across polls, so kExact and kToEnd can gather their bytes over several arrivals.
// Holding `handle` next to `stream` keeps the connection that the stream points to alive during
// the wait.
struct ReadOp {
  using Result = quic::Result<Bytes>;
  enum class Mode { kSome, kExact, kToEnd };

  std::shared_ptr<StreamImpl> stream;
  std::shared_ptr<ConnHandle> handle;
  Mode mode;
  std::size_t n;
  Bytes out;

  std::optional<Result> poll(Pending& self) {
    StreamImpl& s = *stream;
    // Buffered bytes are taken before the end, a reset or a lost connection is looked at, so data
    // that arrived earlier is still delivered.
    while (s.buffered() > 0) {
      switch (mode) {
        case Mode::kSome:
          s.consume_into(out, n);
          return std::move(out);
        case Mode::kExact:
          // Only the missing part is asked for: with n = 10 and 4 bytes in `out`, at most 6 are
          // taken and the rest stay buffered for the next read.
          s.consume_into(out, n - out.size());
          if (out.size() == n) return std::move(out);
          break;
        case Mode::kToEnd:
          // One byte past the limit is enough to know the stream is too long.
          s.consume_into(out, n + 1 - out.size());
          if (out.size() > n) {
            return std::unexpected(Error{ErrorCode::kTooLong, "limit " + std::to_string(n)});
          }
          break;
      }
    }
    if (s.at_end()) {
      // The loop returns as soon as `out` holds n bytes, so a kExact read that gets here is short.
      if (mode == Mode::kExact) {
        return std::unexpected(
            Error{ErrorCode::kUnexpectedEnd,
                  std::to_string(out.size()) + " of " + std::to_string(n) + " bytes"});
      }
      return std::move(out);
    }
    if (auto error = read_failure(s)) return std::unexpected(*error);
    // The checks above and this registration run in one strand handler, so no arrival can slip in
    // between them unnoticed.
    self.wait_on(s.read_waiters());
    return std::nullopt;
  }

  Result cancel() { return std::unexpected(Error{ErrorCode::kCancelled, {}}); }
};

// read_some for a reader that keeps what it reads: the bytes stay in the block they came in.
struct ReadBlockOp {
  using Result = quic::Result<Block>;

  std::shared_ptr<StreamImpl> stream;
  std::shared_ptr<ConnHandle> handle;
  std::size_t n;

  std::optional<Result> poll(Pending& self) {
    StreamImpl& s = *stream;
    if (s.buffered() > 0) return s.consume_block(n);
    // An empty block is how the end is reported; read_block refuses a size of 0 to keep that
    // meaning clear.
    if (s.at_end()) return Block();
    if (auto error = read_failure(s)) return std::unexpected(*error);
    self.wait_on(s.read_waiters());
    return std::nullopt;
  }

  Result cancel() { return std::unexpected(Error{ErrorCode::kCancelled, {}}); }
};

// Completes once all of `data` is in the send buffer, not when it is sent or acknowledged. `data`
// is only a view, so the caller's memory must stay valid until then.
struct WriteOp {
  using Result = quic::Result<void>;

  std::shared_ptr<StreamImpl> stream;
  std::shared_ptr<ConnHandle> handle;
  std::span<const std::uint8_t> data;
  std::size_t done = 0;

  std::optional<Result> poll(Pending& self) {
    StreamImpl& s = *stream;
    // The connection is tested first because losing it also marks the stream closed, which would
    // otherwise be reported as kStreamFinished.
    if (auto error = connection_error(s.conn())) return std::unexpected(*error);
    if (s.stopped()) {
      auto code = s.stop_code();
      return std::unexpected(
          Error{ErrorCode::kStreamStopped, code ? "code " + std::to_string(*code) : ""});
    }
    if (s.finish_requested() || s.reset_sent() || s.closed()) {
      return std::unexpected(Error{ErrorCode::kStreamFinished, {}});
    }
    // With 100000 bytes and room for 65536, the first poll queues 65536 and waits; once
    // acknowledgements make room, later polls queue the other 34464.
    if (std::size_t room = s.send_room(); room > 0) {
      std::size_t n = std::min(room, data.size() - done);
      s.queue(data.subspan(done, n));
      done += n;
    }
    if (done == data.size()) return Result{};
    self.wait_on(s.write_waiters());
    return std::nullopt;
  }

  // Bytes already queued stay in the send buffer and are not withdrawn.
  Result cancel() { return std::unexpected(Error{ErrorCode::kCancelled, {}}); }
};

asio::awaitable<Result<Bytes>> read(const std::shared_ptr<StreamImpl>& stream,
                                    const std::shared_ptr<ConnHandle>& handle, ReadOp::Mode mode,
                                    std::size_t n) {
  if (!stream) return ready<Result<Bytes>>(std::unexpected(moved_from()));
  return async_pending(handle->core(), ReadOp{stream, handle, mode, n, {}});
}

}  // namespace

}  // namespace detail

SendStream::SendStream(std::shared_ptr<detail::StreamImpl> impl,
                       std::shared_ptr<detail::ConnHandle> conn)
    : impl_(std::move(impl)), conn_(std::move(conn)) {}

SendStream::SendStream(SendStream&&) noexcept = default;

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // The old stream moves into a temporary whose destructor releases it, just as if this handle
    // had been destroyed.
    SendStream dropped(std::move(*this));
    impl_ = std::move(other.impl_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

SendStream::~SendStream() {
  if (!impl_) return;
  conn_->core()->post_flushed([impl = impl_, conn = conn_] { impl->release_sending(); });
}

std::int64_t SendStream::id() const { return impl_ ? impl_->id() : -1; }

asio::awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  if (!impl_) return detail::ready<Result<void>>(std::unexpected(detail::moved_from()));
  // Succeeds without looking at the stream, even one that is finished or closed.
  if (data.empty()) return detail::ready(Result<void>{});
  return detail::async_pending(conn_->core(), detail::WriteOp{impl_, conn_, data});
}

void SendStream::finish() {
  if (!impl_) return;
  conn_->core()->dispatch_flushed([impl = impl_, conn = conn_] { impl->finish(); });
}

void SendStream::reset(std::uint64_t code) {
  if (!impl_) return;
  conn_->core()->dispatch_flushed([impl = impl_, conn = conn_, code] { impl->reset(code); });
}

RecvStream::RecvStream(std::shared_ptr<detail::StreamImpl> impl,
                       std::shared_ptr<detail::ConnHandle> conn)
    : impl_(std::move(impl)), conn_(std::move(conn)) {}

RecvStream::RecvStream(RecvStream&&) noexcept = default;

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    RecvStream dropped(std::move(*this));
    impl_ = std::move(other.impl_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  if (!impl_) return;
  conn_->core()->post_flushed([impl = impl_, conn = conn_] { impl->release_receiving(); });
}

std::int64_t RecvStream::id() const { return impl_ ? impl_->id() : -1; }

asio::awaitable<Result<Bytes>> RecvStream::read_some(std::size_t max) {
  // A zero-byte result already means the end of the stream, so a read of size 0 would be
  // ambiguous.
  if (max == 0) {
    return detail::ready<Result<Bytes>>(
        std::unexpected(Error{ErrorCode::kInvalidArgument, "read size must be positive"}));
  }
  return detail::read(impl_, conn_, detail::ReadOp::Mode::kSome, max);
}

asio::awaitable<Result<Block>> RecvStream::read_block(std::size_t max) {
  if (!impl_) return detail::ready<Result<Block>>(std::unexpected(detail::moved_from()));
  if (max == 0) {
    return detail::ready<Result<Block>>(
        std::unexpected(Error{ErrorCode::kInvalidArgument, "read size must be positive"}));
  }
  return detail::async_pending(conn_->core(), detail::ReadBlockOp{impl_, conn_, max});
}

asio::awaitable<Result<Bytes>> RecvStream::read_exact(std::size_t n) {
  // Answered here because at the end of the stream kExact would report "0 of 0 bytes" as an error.
  // A moved-from handle falls through to `read`, which rejects it.
  if (n == 0 && impl_) return detail::ready<Result<Bytes>>(Bytes{});
  return detail::read(impl_, conn_, detail::ReadOp::Mode::kExact, n);
}

// A stream of exactly `limit` bytes succeeds; with a limit of 0, only an empty stream does.
asio::awaitable<Result<Bytes>> RecvStream::read_to_end(std::size_t limit) {
  return detail::read(impl_, conn_, detail::ReadOp::Mode::kToEnd, limit);
}

}  // namespace zor::quic
