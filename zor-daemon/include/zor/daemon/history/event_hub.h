// The presence history of one network host: numbered "connected" and "disconnected" events.
//
//   std::lock_guard lock(events_mutex);        // the host's mutex around its hub
//   hub.push_event("connected", conn_id, remote_id_hex);
//
// Not thread-safe: every call runs under the mutex that guards the hub, taken by the caller.
// Take it only after releasing the connection table's lock; a subscriber's writer lock is taken
// inside it, last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "zor/daemon/subscriber/msg.h"
#include "zor/daemon/subscriber/subscriber.h"

namespace zor::daemon {

inline constexpr std::size_t kEventHistoryCapacity = 4096;

class EventHub {
 public:
  // Empty history, next sequence number 0, no subscriber.
  explicit EventHub(std::size_t capacity);

  // Numbers the event (one sequence for the whole host, from 0), keeps it, drops the oldest
  // beyond capacity, and writes it as one frame to the subscriber if there is one. A failed
  // frame write is dropped: the event stays in the history and nothing is retried.
  void push_event(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex);

  // Later events also go to `subscriber`; the kept history is not replayed, so the subscriber
  // sees gaps only where the history was trimmed before it came. Replaces an earlier one.
  void attach_subscriber(SubscriberWriter subscriber);

  // The sequence number the next event gets.
  std::uint64_t seq() const { return seq_; }
  // Oldest first.
  const std::deque<NetPresenceEvent>& history() const { return history_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::uint64_t seq_ = 0;
  std::deque<NetPresenceEvent> history_;
  std::size_t capacity_;
  std::optional<SubscriberWriter> subscriber_;
};

}  // namespace zor::daemon
