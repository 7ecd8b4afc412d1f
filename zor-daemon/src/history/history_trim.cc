#include "history/history_trim.h"

#include <algorithm>
#include <vector>

namespace zor::daemon {
namespace {

using Dropped = std::vector<std::shared_ptr<StreamHandle>>;

// Under `streams_mutex`. The dropped handles are handed out so that they are released with no
// lock held: a subscriber may take its time letting go.
void drop_oldest_ended(NetHostShared& shared, Dropped& dropped) {
  while (!shared.ended_streams.empty() &&
         shared.history_budget->entries_over_share(shared.streams.size())) {
    const std::uint64_t oldest = shared.ended_streams.begin()->first;
    shared.ended_streams.erase(shared.ended_streams.begin());
    shared.ended_with_chunks.erase(oldest);
    if (auto it = shared.streams.find(oldest); it != shared.streams.end()) {
      dropped.push_back(std::move(it->second));
      shared.streams.erase(it);
    }
  }
}

// Under `streams_mutex`: trims ended histories, oldest first, until `excess` is 0.
template <typename Excess>
void trim_ended(NetHostShared& shared, const Excess& excess) {
  auto& ended = shared.ended_with_chunks;
  while (!ended.empty() && excess() > 0) {
    bool emptied = false;
    {
      GuardedStreamEntry& guarded = *ended.begin()->second;
      std::lock_guard lock(guarded.mutex);
      guarded.entry.trim_oldest(excess());
      // Whoever set back-pressure takes the chunks out: nothing left for a trim either way.
      emptied = guarded.entry.history().empty() || guarded.entry.backpressure_limit() != 0;
    }
    if (!emptied) return;
    ended.erase(ended.begin());
  }
}

struct LiveSize {
  std::size_t held;
  std::shared_ptr<GuardedStreamEntry> entry;
};

// Under `streams_mutex`: the live histories a trim may cut.
std::vector<LiveSize> live_histories(NetHostShared& shared) {
  std::vector<LiveSize> live;
  for (const auto& [id, guarded] : shared.live_streams) {
    std::lock_guard lock(guarded->mutex);
    const StreamEntry& entry = guarded->entry;
    if (!entry.history().empty() && entry.backpressure_limit() == 0) {
      live.push_back({entry.held_bytes(), guarded});
    }
  }
  return live;
}

}  // namespace

void add_stream(NetHostShared& shared, std::uint64_t stream_id,
                std::shared_ptr<StreamHandle> handle) {
  Dropped dropped;  // declared first, so released after the lock
  std::lock_guard lock(shared.streams_mutex);
  shared.live_streams.insert_or_assign(stream_id, handle->entry);
  shared.streams.insert_or_assign(stream_id, std::move(handle));
  drop_oldest_ended(shared, dropped);
}

void end_stream(NetHostShared& shared, const std::shared_ptr<GuardedStreamEntry>& entry) {
  // Declared first, so released after the lock.
  Dropped dropped;
  std::shared_ptr<GuardedSendStream> send;
  std::lock_guard lock(shared.streams_mutex);
  std::uint64_t stream_id = 0;
  bool holds_chunks = false;
  {
    std::lock_guard entry_lock(entry->mutex);
    stream_id = entry->entry.stream_id();
    holds_chunks = !entry->entry.history().empty();
  }
  if (shared.live_streams.erase(stream_id) == 0) return;
  // A late reader needs the history only; the sending half would keep the QUIC layer's stream,
  // with its buffers, for as long as the record stays.
  if (auto it = shared.streams.find(stream_id); it != shared.streams.end()) {
    send = std::move(it->second->send);
  }
  if (holds_chunks) shared.ended_with_chunks.emplace(stream_id, entry);
  shared.ended_streams.emplace(stream_id, entry);
  drop_oldest_ended(shared, dropped);
}

void trim_stream_histories(NetHostShared& shared) {
  std::unique_lock trimming(shared.trim_mutex, std::try_to_lock);
  if (!trimming.owns_lock()) return;
  HistoryBudget& budget = *shared.history_budget;
  if (!budget.wants_trim()) return;
  const std::size_t target = budget.limit() - budget.limit() / 8;
  auto excess = [&] { return budget.held() > target ? budget.held() - target : 0; };

  std::vector<LiveSize> live;
  {
    std::lock_guard lock(shared.streams_mutex);
    trim_ended(shared, excess);
    if (excess() == 0) return;
    live = live_histories(shared);
  }

  // The largest history first, trimmed down to the next largest; sizes read above may have grown
  // since, which only makes the cut a little uneven.
  auto smaller = [](const LiveSize& a, const LiveSize& b) { return a.held < b.held; };
  std::make_heap(live.begin(), live.end(), smaller);
  while (excess() > 0 && !live.empty()) {
    std::pop_heap(live.begin(), live.end(), smaller);
    LiveSize largest = std::move(live.back());
    live.pop_back();
    const std::size_t next = live.empty() ? 0 : live.front().held;
    std::lock_guard lock(largest.entry->mutex);
    StreamEntry& entry = largest.entry->entry;
    const std::size_t over_next = entry.held_bytes() > next ? entry.held_bytes() - next : 0;
    // At least one chunk each round, so the loop ends even when sizes are equal.
    const std::size_t freed =
        entry.trim_oldest(std::max<std::size_t>(1, std::min(over_next, excess())));
    if (freed > 0 && !entry.history().empty()) {
      live.push_back({entry.held_bytes(), largest.entry});
      std::push_heap(live.begin(), live.end(), smaller);
    }
  }
}

}  // namespace zor::daemon
