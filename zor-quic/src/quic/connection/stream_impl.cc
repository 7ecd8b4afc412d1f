/*
 * Keeps the byte accounting of one stream between the application's operations, the connection and
 * ngtcp2. Received data is buffered and wakes readers, and flow-control credit goes back as they
 * consume it. Written data is copied into blocks, offered by the write loop through `sendable`,
 * `unsent` and `on_written`, and freed by `on_acked`. The `tx_` counters are stream offsets, so
 * their differences give what is unsent or unacknowledged.
 */
#include "quic/connection/stream_impl.h"

#include <algorithm>

#include "quic/connection/conn_impl.h"

namespace zor::quic::detail {

StreamImpl::StreamImpl(ConnImpl& conn, std::int64_t id, bool remote)
    : conn_(&conn), id_(id), remote_(remote) {}

std::size_t StreamImpl::consume_into(std::vector<std::uint8_t>& out, std::size_t max) {
  std::size_t n = rx_.take_into(out, max);
  if (n > 0) conn_->return_data_credit(*this, n);
  return n;
}

Block StreamImpl::consume_block(std::size_t max) {
  Block block = rx_.take_block(max);
  if (!block.empty()) conn_->return_data_credit(*this, block.size());
  return block;
}

bool StreamImpl::at_end() {
  if (!rx_fin_ || rx_.size() > 0) return false;
  // The first call that sees the end records it, since the stream's credit can depend on the
  // application having read that far.
  if (!rx_done_) {
    rx_done_ = true;
    conn_->maybe_return_stream_credit(*this);
  }
  return true;
}

void StreamImpl::release_receiving() {
  if (rx_released_) return;
  rx_released_ = true;
  std::size_t dropped = rx_.clear();
  // These bytes used up the window that all streams of the connection share, so dropping them must
  // give it back.
  if (dropped > 0) conn_->return_connection_credit(dropped);
  // Asking the peer to stop makes sense only while it may still send: no FIN, no reset, not
  // closed.
  if (!rx_fin_ && !rx_reset_code_ && !closed_) conn_->stop_receiving(id_, 0);
  read_waiters_.wake_all();
  conn_->maybe_return_stream_credit(*this);
}

std::size_t StreamImpl::send_room() const {
  std::uint64_t limit = conn_->send_buffer_limit();
  std::uint64_t used = tx_queued_ - tx_acked_;
  // Sent but unacknowledged bytes count as used: with a limit of 1000, 1500 queued and 700
  // acknowledged, 200 fit. The comparison keeps the unsigned subtraction from wrapping.
  return used >= limit ? 0 : static_cast<std::size_t>(limit - used);
}

void StreamImpl::queue(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  tx_queued_ += data.size();
  // The tail block may take more: ngtcp2 holds pointers to its sent bytes, which stay put.
  if (!tx_chunks_.empty()) data = data.subspan(tx_chunks_.back().append(data));
  while (!data.empty()) {
    Block chunk = Block::with_room(std::min(data.size(), kStreamBlock));
    data = data.subspan(chunk.append(data));
    tx_chunks_.push_back(std::move(chunk));
  }
  conn_->want_send(*this);
}

void StreamImpl::finish() {
  if (fin_requested_ || tx_reset_ || closed_) return;
  fin_requested_ = true;
  conn_->want_send(*this);
}

void StreamImpl::reset(std::uint64_t code) {
  if (tx_reset_ || closed_) return;
  // The queued blocks stay for now; on_closed drops them once ngtcp2 has stopped reading them.
  tx_reset_ = true;
  conn_->reset_sending(id_, code);
  write_waiters_.wake_all();
}

void StreamImpl::release_sending() {
  if (!fin_requested_) reset(0);
}

void StreamImpl::on_data(std::span<const std::uint8_t> data, bool fin) {
  if (rx_released_) {
    // Nobody will read it; let the peer go on (it will see our STOP_SENDING soon).
    if (!data.empty()) conn_->return_data_credit(*this, data.size());
  } else {
    rx_.append(data);
  }
  if (fin) rx_fin_ = true;
  // A FIN can come without bytes, and a waiting reader must still see the end.
  read_waiters_.wake_all();
}

void StreamImpl::on_acked(std::uint64_t offset, std::uint64_t length) {
  tx_acked_ = std::max(tx_acked_, offset + length);
  // Blocks are freed whole. With blocks of 100 and 200 bytes from offset 0, an acknowledgement up
  // to 150 frees the first and moves `tx_base_` to 100; the second waits for 300.
  while (!tx_chunks_.empty() && tx_base_ + tx_chunks_.front().size() <= tx_acked_) {
    tx_base_ += tx_chunks_.front().size();
    tx_chunks_.pop_front();
  }
  write_waiters_.wake_all();
}

void StreamImpl::on_reset(std::uint64_t code) {
  if (!rx_reset_code_) rx_reset_code_ = code;
  read_waiters_.wake_all();
}

void StreamImpl::on_stopped(std::optional<std::uint64_t> code) {
  if (tx_reset_ || tx_stopped_) return;
  tx_stopped_ = true;
  tx_stop_code_ = code;
  write_waiters_.wake_all();
}

void StreamImpl::on_unblocked() {
  blocked_ = false;
  conn_->want_send(*this);
}

void StreamImpl::on_closed(std::optional<std::uint64_t> code) {
  // A stream closes once our sending half is done: our FIN acknowledged, our reset, or the reset
  // that answers the peer's STOP_SENDING.
  if (!tx_reset_ && !(fin_sent_ && tx_acked_ >= tx_queued_)) on_stopped(code);
  closed_ = true;
  // ngtcp2 no longer reads the send buffer once the stream is closed.
  tx_chunks_.clear();
  // With the blocks gone, all offsets meet at the end, so nothing counts as unsent or as using
  // room.
  tx_base_ = tx_acked_ = tx_sent_ = tx_queued_;
  read_waiters_.wake_all();
  write_waiters_.wake_all();
}

void StreamImpl::on_connection_gone() {
  closed_ = true;
  tx_chunks_.clear();
  read_waiters_.wake_all();
  write_waiters_.wake_all();
}

bool StreamImpl::sendable(bool data_allowed) const {
  if (closed_ || tx_reset_ || tx_stopped_ || blocked_) return false;
  // Unsent bytes decide before the FIN, which cannot overtake them when the window is exhausted.
  if (tx_sent_ < tx_queued_) return data_allowed;
  return fin_requested_ && !fin_sent_;
}

std::size_t StreamImpl::unsent(ngtcp2_vec* vecs, std::size_t max, bool& fin) const {
  std::size_t n = 0;
  std::uint64_t offset = tx_base_;
  for (const auto& chunk : tx_chunks_) {
    if (n == max) break;
    std::uint64_t end = offset + chunk.size();
    if (end > tx_sent_) {
      // With `tx_base_` 100, blocks of 50 and 80 and 120 sent, the first block skips 20 and gives
      // 30 bytes, the second gives 80. They reach offset 230, the end, so a requested FIN may go
      // along; with `max` 1 they stop at 150 and it may not.
      std::size_t skip = tx_sent_ > offset ? static_cast<std::size_t>(tx_sent_ - offset) : 0;
      vecs[n].base = const_cast<std::uint8_t*>(chunk.data()) + skip;
      vecs[n].len = chunk.size() - skip;
      ++n;
    }
    offset = end;
  }
  // FIN only when the vectors reach the end of what was queued.
  std::uint64_t covered = 0;
  for (std::size_t i = 0; i < n; ++i) covered += vecs[i].len;
  fin = fin_requested_ && !fin_sent_ && tx_sent_ + covered == tx_queued_;
  return n;
}

void StreamImpl::on_written(std::size_t length, bool fin) {
  tx_sent_ += length;
  // ngtcp2 may take less than was offered; the FIN then stays due and is offered again.
  if (fin && tx_sent_ == tx_queued_) fin_sent_ = true;
}

}  // namespace zor::quic::detail
