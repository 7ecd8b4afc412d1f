// The two halves of a bidirectional QUIC stream.
//
//   auto s = co_await conn.open_bi();
//   co_await s->send.write_all(request);
//   s->send.finish();
//   auto reply = co_await s->recv.read_to_end(65536);
//
// Each half is a move-only handle that also keeps its connection open (see connection.h).
// Every operation may be called from any thread; the awaitable ones honour Asio's per-operation
// cancellation (terminal, partial and total), so `co_await (recv.read_some(n) || timer)` returns
// as soon as the timer fires. Emit cancellation where the awaiting coroutine runs (its strand).
// One task at a time reads a receiving half, and one task at a time writes a sending half.
//
// Dropping a sending half that was neither finished nor reset resets the stream with code 0, so
// the peer never takes a cut-off message for a complete one. Dropping a receiving half before its
// end asks the peer to stop sending (STOP_SENDING with code 0) and discards what arrives.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zor/quic/error.h"
#include "zor/quic/memory/block.h"

namespace zor::quic {

namespace detail {
class StreamImpl;
class ConnHandle;
struct HandleAccess;
}  // namespace detail

using Bytes = std::vector<std::uint8_t>;

class SendStream {
 public:
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  std::int64_t id() const;

  // Completes once every byte is in the stream's send buffer; waits while the buffer is full
  // (the peer has not yet acknowledged enough). `data` must stay valid until it completes.
  // Errors: kStreamStopped (the peer asked to stop), kStreamFinished (after finish or reset),
  // kConnectionClosed, kCancelled (some bytes may have been queued).
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);

  // Ends the stream after the bytes written so far. Takes effect after every write_all that
  // completed before the call.
  void finish();

  // Abandons the stream: the peer's reads fail with kStreamReset and `code`. Bytes not yet sent
  // are dropped; a stream reset before any of its bytes left is never seen by the peer.
  void reset(std::uint64_t code);

 private:
  friend struct detail::HandleAccess;
  SendStream(std::shared_ptr<detail::StreamImpl> impl, std::shared_ptr<detail::ConnHandle> conn);

  std::shared_ptr<detail::StreamImpl> impl_;
  std::shared_ptr<detail::ConnHandle> conn_;
};

class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  std::int64_t id() const;

  // The next bytes in stream order, at least 1 and at most `max` (which must be positive); empty
  // once the stream has ended. How the bytes are split is the transport's business. Data that
  // arrived before the peer reset the stream or the connection closed is still handed out.
  // Errors: kStreamReset (with the peer's code in the detail), kConnectionClosed, kCancelled.
  asio::awaitable<Result<Bytes>> read_some(std::size_t max);

  // The same, in a Block of at most min(max, kStreamBlock) bytes: when the read takes a whole
  // block the receiving half filled, that very block, so that a reader that keeps what it reads
  // keeps the bytes where they were first copied to, from the packet.
  asio::awaitable<Result<Block>> read_block(std::size_t max);

  // Exactly `n` bytes; kUnexpectedEnd when the stream ends first.
  asio::awaitable<Result<Bytes>> read_exact(std::size_t n);

  // Everything up to the end of the stream; kTooLong as soon as more than `limit` bytes arrived.
  asio::awaitable<Result<Bytes>> read_to_end(std::size_t limit);

 private:
  friend struct detail::HandleAccess;
  RecvStream(std::shared_ptr<detail::StreamImpl> impl, std::shared_ptr<detail::ConnHandle> conn);

  std::shared_ptr<detail::StreamImpl> impl_;
  std::shared_ptr<detail::ConnHandle> conn_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace zor::quic
