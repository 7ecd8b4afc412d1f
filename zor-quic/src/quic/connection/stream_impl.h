// The state of one bidirectional stream: received bytes waiting for the application, and sent
// bytes kept until the peer acknowledges them (ngtcp2 does not copy stream data; it reads the
// same memory again for retransmissions).
//
// Strand only. Every holder of a StreamImpl also holds its connection, so `conn_` stays valid.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "quic/connection/pending.h"
#include "quic/memory/byte_queue.h"

namespace zor::quic::detail {

class ConnImpl;

class StreamImpl {
 public:
  StreamImpl(ConnImpl& conn, std::int64_t id, bool remote);
  StreamImpl(const StreamImpl&) = delete;
  StreamImpl& operator=(const StreamImpl&) = delete;

  std::int64_t id() const { return id_; }
  bool remote() const { return remote_; }
  ConnImpl& conn() const { return *conn_; }

  // --- receiving (application side) ---
  WaitSet& read_waiters() { return read_waiters_; }
  std::size_t buffered() const { return rx_.size(); }
  // Moves up to `max` buffered bytes to `out` and returns the credit to the peer.
  std::size_t consume_into(std::vector<std::uint8_t>& out, std::size_t max);
  // Takes up to `max` bytes as ByteQueue::take_block does.
  Block consume_block(std::size_t max);
  // The peer's FIN has arrived and every byte before it was consumed; marks the end as read.
  bool at_end();
  std::optional<std::uint64_t> reset_code() const { return rx_reset_code_; }
  // The receiving half was dropped: stop the peer and discard.
  void release_receiving();

  // --- sending (application side) ---
  WaitSet& write_waiters() { return write_waiters_; }
  // Bytes the send buffer can still take.
  std::size_t send_room() const;
  void queue(std::span<const std::uint8_t> data);
  bool finish_requested() const { return fin_requested_; }
  bool reset_sent() const { return tx_reset_; }
  bool stopped() const { return tx_stopped_; }
  std::optional<std::uint64_t> stop_code() const { return tx_stop_code_; }
  void finish();
  void reset(std::uint64_t code);
  // The sending half was dropped: reset unless finished.
  void release_sending();

  // --- ngtcp2 events ---
  void on_data(std::span<const std::uint8_t> data, bool fin);
  void on_acked(std::uint64_t offset, std::uint64_t length);
  void on_reset(std::uint64_t code);
  // The peer asked us to stop sending; its code when known.
  void on_stopped(std::optional<std::uint64_t> code);
  void on_unblocked();
  // `code` is the first stream error code seen (from either side's RESET_STREAM or the peer's
  // STOP_SENDING), if any.
  void on_closed(std::optional<std::uint64_t> code);
  // The connection is gone; ngtcp2 no longer knows the stream.
  void on_connection_gone();
  bool closed() const { return closed_; }

  // --- the connection's write loop ---
  // Has bytes or a FIN that ngtcp2 may take now; `data_allowed` is false when the connection's
  // flow-control window is exhausted (a FIN alone may still go).
  bool sendable(bool data_allowed) const;
  // Up to `max` vectors of unsent bytes; sets `fin` when they reach the end of a finished stream.
  std::size_t unsent(ngtcp2_vec* vecs, std::size_t max, bool& fin) const;
  void on_written(std::size_t length, bool fin);
  void on_blocked() { blocked_ = true; }
  bool in_send_queue = false;

  // --- stream credit ---
  // True once the stream is closed and the application is done with its receiving half.
  bool finished_with() const { return closed_ && (rx_done_ || rx_released_ || rx_reset_code_); }
  bool credit_returned = false;

 private:
  ConnImpl* conn_;
  std::int64_t id_;
  bool remote_;
  bool closed_ = false;

  ByteQueue rx_;
  bool rx_fin_ = false;
  bool rx_done_ = false;
  bool rx_released_ = false;
  std::optional<std::uint64_t> rx_reset_code_;
  WaitSet read_waiters_;

  // Pooled blocks (heap ones for small writes): an acknowledged block's slot serves the next
  // write, so a steady writer neither allocates nor touches fresh pages for every write.
  std::deque<Block> tx_chunks_;
  std::uint64_t tx_base_ = 0;  // stream offset of tx_chunks_.front()
  std::uint64_t tx_acked_ = 0;
  std::uint64_t tx_sent_ = 0;
  std::uint64_t tx_queued_ = 0;
  bool fin_requested_ = false;
  bool fin_sent_ = false;
  bool tx_reset_ = false;
  bool blocked_ = false;
  bool tx_stopped_ = false;
  std::optional<std::uint64_t> tx_stop_code_;
  WaitSet write_waiters_;
};

}  // namespace zor::quic::detail
