#include "events/history_trim.h"

#include <algorithm>
#include <vector>

namespace zor::daemon {
namespace {

std::vector<std::shared_ptr<GuardedStreamEntry>> entries_oldest_first(NetHostShared& shared) {
  std::vector<std::shared_ptr<GuardedStreamEntry>> entries;
  std::lock_guard lock(shared.streams_mutex);
  entries.reserve(shared.streams.size());
  for (const auto& [id, handle] : shared.streams) entries.push_back(handle->entry);
  return entries;
}

struct LiveSize {
  std::size_t held;
  GuardedStreamEntry* entry;
};

}  // namespace

void trim_stream_histories(NetHostShared& shared) {
  std::unique_lock trimming(shared.trim_mutex, std::try_to_lock);
  if (!trimming.owns_lock()) return;
  HistoryBudget& budget = *shared.history_budget;
  if (!budget.over()) return;
  const std::size_t target = budget.limit() - budget.limit() / 8;
  auto excess = [&] { return budget.held() > target ? budget.held() - target : 0; };

  const auto entries = entries_oldest_first(shared);
  std::vector<LiveSize> live;
  for (const auto& guarded : entries) {
    if (excess() == 0) return;
    std::lock_guard lock(guarded->mutex);
    if (guarded->entry.ended()) {
      guarded->entry.trim_oldest(excess());
    } else if (!guarded->entry.history().empty()) {
      live.push_back({guarded->entry.held_bytes(), guarded.get()});
    }
  }

  // The largest history first, trimmed down to the next largest; sizes read above may have grown
  // since, which only makes the cut a little uneven.
  auto smaller = [](const LiveSize& a, const LiveSize& b) { return a.held < b.held; };
  std::make_heap(live.begin(), live.end(), smaller);
  while (excess() > 0 && !live.empty()) {
    std::pop_heap(live.begin(), live.end(), smaller);
    LiveSize largest = live.back();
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
