/*
 * Numbers a stream's chunks, keeps them in a history and passes each one on to the subscriber
 * while one is attached. A failed write to the subscriber neither detaches it nor stops the
 * append. The end-of-stream message takes its number from the same counter as the chunks.
 */
#include "zor/daemon/stream_entry.h"

#include <string>

#include "status_line.h"
#include "wedge_trace.h"
#include "zor/daemon/msg.h"

namespace zor::daemon {

StreamEntry::StreamEntry(std::uint64_t stream_id, std::size_t history_limit)
    : stream_id_(stream_id), history_limit_(history_limit) {}

void StreamEntry::append_chunk(std::span<const std::uint8_t> bytes) {
  const std::uint64_t seq = next_seq_++;
  history_.emplace_back(seq, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  // Written before the history is trimmed, which with a limit of 0 drops this very chunk.
  if (subscriber_) {
    const bool write_ok = subscriber_->write_stream_data(stream_id_, seq, bytes).has_value();
    if (internal::wedge_trace_enabled()) {
      const std::uint64_t count = internal::count_live_send();
      if (count == 1 || count % 256 == 0 || !write_ok) {
        internal::write_status_line("WEDGE_TRACE c3: stream=" + std::to_string(stream_id_) +
                                    " live-send seq=" + std::to_string(seq) +
                                    " count=" + std::to_string(count) +
                                    " write_ok=" + (write_ok ? "true" : "false") + "\n");
      }
    }
  } else if (internal::wedge_trace_enabled()) {
    internal::write_status_line("WEDGE_TRACE c3-DROP: stream=" + std::to_string(stream_id_) +
                                " append seq=" + std::to_string(seq) + " but NO subscriber yet\n");
  }
  // Oldest first: with a limit of 2 and chunks 5, 6 and 7 held, 5 goes. A nonzero
  // backpressure_limit_ skips this, so the history grows with every append.
  if (backpressure_limit_ == 0) {
    while (history_.size() > history_limit_) history_.pop_front();
  }
}

void StreamEntry::emit_stream_eof() {
  ended_ = true;
  if (subscriber_) {
    // next_seq_ is one past the last chunk: after chunk 6 the message carries 7.
    [[maybe_unused]] auto ignored =
        subscriber_->write_frame(NetStreamEof::into_envelope(stream_id_, next_seq_));
  }
}

// Replays nothing: chunks appended earlier stay in the history, and only later ones reach this
// subscriber.
void StreamEntry::attach_subscriber(SubscriberWriter subscriber) {
  subscriber_ = std::move(subscriber);
}

}  // namespace zor::daemon
