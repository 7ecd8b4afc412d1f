// The record of one stream a peer opened: its numbered chunks, its end, and its subscriber.
//
//   auto entry = std::make_shared<GuardedStreamEntry>(stream_id, kStreamHistoryLimit);
//   {
//     std::lock_guard lock(entry->mutex);   // per chunk, from the stream's pump
//     entry->entry.append_chunk(chunk);
//   }
//
// Not thread-safe: the stream table and the stream's pump share it under one mutex, and every
// call runs with that mutex held. A subscriber's writer lock is taken inside it, last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zor/daemon/subscriber.h"

namespace zor::daemon {

inline constexpr std::size_t kStreamHistoryLimit = 4096;

class StreamEntry {
 public:
  using Chunk = std::pair<std::uint64_t, std::vector<std::uint8_t>>;  // (seq, bytes)

  // Next sequence number 0, empty history, no subscriber, not ended, back-pressure off.
  StreamEntry(std::uint64_t stream_id, std::size_t history_limit);

  // Numbers the chunk (per stream, from 0) and keeps a copy. With back-pressure off the oldest
  // chunks beyond the history limit are dropped; with it on nothing is dropped, since whoever
  // set it takes chunks out. The chunk is then written as one frame to the subscriber; a failed
  // write loses the frame only. With the stream trace on, each chunk without a subscriber and
  // some sends (the first of the process, every 256th, every failed one) print a trace line.
  void append_chunk(std::span<const std::uint8_t> bytes);

  // The stream has ended (finished or failed, alike): marks the entry ended and writes one
  // end frame with `next_seq` to the subscriber if there is one. Called once per stream.
  void emit_stream_eof();

  // Later chunks and the end also go to `subscriber`; kept chunks are not replayed. Replaces an
  // earlier one.
  void attach_subscriber(SubscriberWriter subscriber);

  // 0 turns back-pressure off. Otherwise the pump reads only while the history holds fewer
  // than `limit` chunks (see has_room).
  void set_backpressure_limit(std::uint64_t limit) { backpressure_limit_ = limit; }

  // Whether the pump may read the next chunk now.
  bool has_room() const {
    return backpressure_limit_ == 0 || history_.size() < backpressure_limit_;
  }

  std::uint64_t stream_id() const { return stream_id_; }
  // The sequence number of the next chunk; after the end, the number of chunks delivered.
  std::uint64_t next_seq() const { return next_seq_; }
  // Oldest first.
  const std::deque<Chunk>& history() const { return history_; }
  std::size_t history_limit() const { return history_limit_; }
  bool ended() const { return ended_; }
  std::uint64_t backpressure_limit() const { return backpressure_limit_; }

 private:
  std::uint64_t stream_id_;
  std::uint64_t next_seq_ = 0;
  std::deque<Chunk> history_;
  std::size_t history_limit_;
  std::optional<SubscriberWriter> subscriber_;
  bool ended_ = false;
  std::uint64_t backpressure_limit_ = 0;
};

// A stream entry with the mutex that every use of it holds; shared by the stream table and
// the stream's pump.
struct GuardedStreamEntry {
  GuardedStreamEntry(std::uint64_t stream_id, std::size_t history_limit)
      : entry(stream_id, history_limit) {}

  std::mutex mutex;
  StreamEntry entry;
};

}  // namespace zor::daemon
