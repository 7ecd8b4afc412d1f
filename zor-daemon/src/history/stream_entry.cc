/*
 * Keeps one stream's numbered chunks and passes each to the attached subscriber as it arrives.
 * Chunk bytes are counted in held_bytes_ and in a budget shared with other streams, and the two
 * must change together. A back-pressure limit other than 0 turns off dropping, and the chunks then
 * no longer count as trimmable. Nothing here locks; callers hold the entry's mutex.
 */
#include "zor/daemon/history/stream_entry.h"

#include <string>
#include <utility>

#include "status/status_line.h"
#include "subscriber/wedge_trace.h"
#include "zor/daemon/subscriber/msg.h"

namespace zor::daemon {

namespace {

// Capacity, not size: the budget bounds the memory a block occupies, filled or not.
std::size_t chunk_cost(const quic::Block& bytes) { return bytes.capacity() + kChunkOverhead; }

void trace_send(std::uint64_t stream_id, std::uint64_t seq, std::uint64_t count, bool write_ok) {
  if (count == 1 || count % 256 == 0 || !write_ok) {
    internal::write_status_line("WEDGE_TRACE c3: stream=" + std::to_string(stream_id) +
                                " live-send seq=" + std::to_string(seq) +
                                " count=" + std::to_string(count) +
                                " write_ok=" + (write_ok ? "true" : "false") + "\n");
  }
}

}  // namespace

StreamEntry::StreamEntry(std::uint64_t stream_id, std::size_t history_limit,
                         std::shared_ptr<HistoryBudget> budget)
    : stream_id_(stream_id), budget_(std::move(budget)), history_limit_(history_limit) {
  if (budget_) budget_->add(kStreamEntryOverhead);
}

StreamEntry::~StreamEntry() {
  // held_bytes_ includes the entry's own overhead, which was never added as trimmable, so it is
  // taken off separately.
  count(held_bytes_ - kStreamEntryOverhead, false);
  if (budget_) budget_->remove(kStreamEntryOverhead);
}

void StreamEntry::count(std::size_t bytes, bool in) {
  if (!budget_) return;
  const bool trimmable = backpressure_limit_ == 0;
  if (in) {
    budget_->add(bytes);
    if (trimmable) budget_->add_trimmable(bytes);
  } else {
    budget_->remove(bytes);
    if (trimmable) budget_->remove_trimmable(bytes);
  }
}

// Needs a non-empty history. The cost is read before the pop destroys the block.
void StreamEntry::drop_oldest() {
  const std::size_t cost = chunk_cost(history_.front().second);
  history_.pop_front();
  held_bytes_ -= cost;
  count(cost, false);
}

// Counts the chunks out under the old limit and in under the new one. Going from 0 to 8 with 1000
// bytes of chunks leaves the held total as it was but takes 1000 off the trimmable one.
void StreamEntry::set_backpressure_limit(std::uint64_t limit) {
  const std::size_t chunks = held_bytes_ - kStreamEntryOverhead;
  count(chunks, false);
  backpressure_limit_ = limit;
  count(chunks, true);
}

bool StreamEntry::append_chunk(std::span<const std::uint8_t> bytes, std::function<void()> written) {
  return keep_chunk(quic::Block::copy_of(bytes), std::move(written));
}

bool StreamEntry::append_chunk(quic::Block&& bytes, std::function<void()> written) {
  return keep_chunk(std::move(bytes), std::move(written));
}

// Returns whether a frame was queued; on false the caller must not wait for `written`.
bool StreamEntry::keep_chunk(quic::Block chunk, std::function<void()> written) {
  const std::uint64_t seq = next_seq_++;
  const auto& kept = history_.emplace_back(seq, std::move(chunk)).second;
  const std::span<const std::uint8_t> bytes = kept.bytes();
  const std::size_t cost = chunk_cost(kept);
  held_bytes_ += cost;
  count(cost, true);
  bool queued = false;
  // Queued before the history is trimmed, which with a limit of 0 drops this very chunk.
  if (subscriber_) {
    const bool trace = internal::wedge_trace_enabled();
    const std::uint64_t count = trace ? internal::count_live_send() : 0;
    // A second copy, for attach_subscriber to call. It stays after the frame is written, so
    // `written` may run twice and must tolerate that.
    unwritten_ = written;
    auto done = [stream_id = stream_id_, seq, trace, count,
                 written = std::move(written)](bool write_ok) {
      if (trace) trace_send(stream_id, seq, count, write_ok);
      if (written) written();
    };
    queued = subscriber_->queue_stream_data(stream_id_, seq, bytes, std::move(done)).has_value();
    if (!queued && trace) trace_send(stream_id_, seq, count, false);
  } else if (internal::wedge_trace_enabled()) {
    internal::write_status_line("WEDGE_TRACE c3-DROP: stream=" + std::to_string(stream_id_) +
                                " append seq=" + std::to_string(seq) + " but NO subscriber yet\n");
  }
  if (backpressure_limit_ == 0) {
    while (history_.size() > history_limit_) drop_oldest();
  }
  return queued;
}

// The end frame carries next_seq_, one past the last chunk's number.
void StreamEntry::emit_stream_eof() {
  ended_ = true;
  if (subscriber_) {
    [[maybe_unused]] auto ignored =
        subscriber_->queue_frame(NetStreamEof::into_envelope(stream_id_, next_seq_));
  }
}

// Drops whole chunks, so it may free more than asked: with chunks costing 100 each, a request for
// 150 drops two and returns 200.
std::size_t StreamEntry::trim_oldest(std::size_t bytes) {
  if (backpressure_limit_ != 0) return 0;
  const std::size_t before = held_bytes_;
  while (!history_.empty() && before - held_bytes_ < bytes) drop_oldest();
  return before - held_bytes_;
}

void StreamEntry::attach_subscriber(SubscriberWriter subscriber) {
  subscriber_ = std::move(subscriber);
  // Whoever waits for the old subscriber's last frame waits no longer.
  if (auto unwritten = std::exchange(unwritten_, {})) unwritten();
}

}  // namespace zor::daemon
