#include "zor/daemon/history/event_hub.h"

#include <string>
#include <utility>

namespace zor::daemon {

EventHub::EventHub(std::size_t capacity) : capacity_(capacity) {}

void EventHub::push_event(std::string_view kind, std::uint64_t conn_id,
                          std::string_view remote_id_hex) {
  NetPresenceEvent event{.seq = seq_,
                         .kind = std::string(kind),
                         .conn_id = conn_id,
                         .remote_id_hex = std::string(remote_id_hex)};
  ++seq_;
  history_.push_back(event);
  while (history_.size() > capacity_) history_.pop_front();
  if (subscriber_) {
    // Subscriber output never fails an operation or waits for a subscriber; the event is kept
    // either way.
    [[maybe_unused]] auto ignored = subscriber_->queue_presence(event.into_envelope());
  }
}

void EventHub::attach_subscriber(SubscriberWriter subscriber) {
  subscriber_ = std::move(subscriber);
}

}  // namespace zor::daemon
