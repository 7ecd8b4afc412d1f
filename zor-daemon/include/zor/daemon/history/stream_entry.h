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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "zor/daemon/subscriber/subscriber.h"
#include "zor/quic/memory/block.h"

namespace zor::daemon {

inline constexpr std::size_t kStreamHistoryLimit = 4096;

// What the stream histories of one host may hold together: far above what a subscriber that
// keeps up needs, far below what a member opening stream after stream could make a host keep.
inline constexpr std::size_t kStreamHistoryBytes = std::size_t{256} << 20;
// What a chunk and a stream entry cost beyond a chunk's own bytes (the history slot, the
// allocation's header; the entry, its handle, notifier and table nodes), so that empty streams
// and one-byte chunks count too. An ended stream's record was measured at about 1,290 bytes of
// heap (mallinfo2 over thousands of records; the empty history's first block alone takes 576),
// once its sending half is gone.
inline constexpr std::size_t kChunkOverhead = 64;
inline constexpr std::size_t kStreamEntryOverhead = 1344;

// The share of the byte bound that stream entries' own overhead may take (one part in
// kStreamEntryShare): past it the entries of the oldest ended streams go, so that a peer opening
// and finishing stream after stream cannot fill the bound with entries no trim can empty.
inline constexpr std::size_t kStreamEntryShare = 4;

// The bytes that the stream histories of one host hold, against its bound, and how many of them
// a trim may drop (chunks held with back-pressure off). Entries add and take away what they
// hold; the host trims when the sum is over the bound and something trimmable remains.
// Thread-safe.
class HistoryBudget {
 public:
  explicit HistoryBudget(std::size_t limit) : limit_(limit) {}

  void add(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  void remove(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  void add_trimmable(std::size_t bytes) { trimmable_.fetch_add(bytes, std::memory_order_relaxed); }
  void remove_trimmable(std::size_t bytes) {
    trimmable_.fetch_sub(bytes, std::memory_order_relaxed);
  }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t trimmable() const { return trimmable_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  bool over() const { return held() > limit(); }
  // Whether a trim pass can bring the bytes down: a pass over a bound that only entries and
  // chunks under back-pressure fill would find nothing to drop, chunk after chunk.
  bool wants_trim() const { return over() && trimmable() > 0; }
  // Whether `entries` stream entries take more than their share of the bound.
  bool entries_over_share(std::size_t entries) const {
    return entries * kStreamEntryOverhead > limit() / kStreamEntryShare;
  }
  // Tests only: a small bound, so that a test stream can pass it.
  void set_limit_for_testing(std::size_t limit) { limit_.store(limit, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> trimmable_{0};
  std::atomic<std::size_t> limit_;
};

class StreamEntry {
 public:
  using Chunk = std::pair<std::uint64_t, quic::Block>;  // (seq, bytes)

  // Next sequence number 0, empty history, no subscriber, not ended, back-pressure off. What the
  // entry holds is counted in `budget` when there is one.
  StreamEntry(std::uint64_t stream_id, std::size_t history_limit,
              std::shared_ptr<HistoryBudget> budget = nullptr);
  ~StreamEntry();
  StreamEntry(const StreamEntry&) = delete;
  StreamEntry& operator=(const StreamEntry&) = delete;

  // Numbers the chunk (per stream, from 0) and keeps a copy. With back-pressure off the oldest
  // chunks beyond the history limit are dropped; with it on nothing is dropped, since whoever
  // set it takes chunks out. The chunk is then queued as one frame to the subscriber (true is
  // returned then), and `written` runs on a writer thread once the frame was written or failed,
  // or at once when another subscriber replaces this one first; a failed write loses the frame
  // only. With the stream trace on, each chunk without a subscriber and some sends (the first
  // of the process, every 256th, every failed one) print a trace line.
  bool append_chunk(std::span<const std::uint8_t> bytes, std::function<void()> written = {});
  // The same, keeping `bytes` itself rather than a copy (a block the QUIC layer filled).
  bool append_chunk(quic::Block&& bytes, std::function<void()> written = {});

  // The stream has ended (finished or failed, alike): marks the entry ended and queues one end
  // frame with `next_seq` to the subscriber if there is one. Called once per stream.
  void emit_stream_eof();

  // Drops the oldest chunks until at least `bytes` were freed or the history is empty; numbering
  // is unchanged. Nothing is dropped while back-pressure is on. Returns the bytes freed.
  std::size_t trim_oldest(std::size_t bytes);

  // What the entry holds: its chunks' allocations, kChunkOverhead per chunk and
  // kStreamEntryOverhead for the entry itself.
  std::size_t held_bytes() const { return held_bytes_; }

  // Later chunks and the end also go to `subscriber`; kept chunks are not replayed. Replaces an
  // earlier one.
  void attach_subscriber(SubscriberWriter subscriber);

  // 0 turns back-pressure off. Otherwise the pump reads only while the history holds fewer
  // than `limit` chunks (see has_room), and a trim leaves the chunks alone.
  void set_backpressure_limit(std::uint64_t limit);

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
  bool keep_chunk(quic::Block bytes, std::function<void()> written);
  void drop_oldest();
  // Counts `bytes` of chunks in or out of the budget, and in or out of its trimmable bytes.
  void count(std::size_t bytes, bool in);

  std::uint64_t stream_id_;
  std::uint64_t next_seq_ = 0;
  std::shared_ptr<HistoryBudget> budget_;
  std::size_t held_bytes_ = kStreamEntryOverhead;
  std::deque<Chunk> history_;
  std::size_t history_limit_;
  std::optional<SubscriberWriter> subscriber_;
  // The `written` of the last chunk queued to the subscriber.
  std::function<void()> unwritten_;
  bool ended_ = false;
  std::uint64_t backpressure_limit_ = 0;
};

// A stream entry with the mutex that every use of it holds; shared by the stream table and
// the stream's pump.
struct GuardedStreamEntry {
  GuardedStreamEntry(std::uint64_t stream_id, std::size_t history_limit,
                     std::shared_ptr<HistoryBudget> budget = nullptr)
      : entry(stream_id, history_limit, std::move(budget)) {}

  std::mutex mutex;
  StreamEntry entry;
};

}  // namespace zor::daemon
