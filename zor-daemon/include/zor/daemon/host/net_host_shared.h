// The state a network host shares with its tasks: connection and stream tables, the event
// history, and the identifier counters.
//
// Locks: one mutex each for `conns`, `streams` and `events`; no code holds two of them at once
// (registration and the close watcher release `conns` before they take `events`). A stream
// entry's own mutex, and a subscriber's writer lock inside it, come last.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zor/daemon/history/event_hub.h"
#include "zor/daemon/history/notifier.h"
#include "zor/daemon/history/stream_entry.h"
#include "zor/daemon/host/net_types.h"
#include "zor/daemon/host/single_permit.h"
#include "zor/quic/connection/connection.h"
#include "zor/quic/connection/stream.h"

namespace zor::daemon {

struct ConnEntry {
  quic::Connection conn;
  std::string remote_id_hex;
  StringSet proven_subnets;
};

// The sending half of a stream the peer opened, kept for writing back under a single permit.
struct GuardedSendStream {
  explicit GuardedSendStream(quic::SendStream s) : stream(std::move(s)) {}
  SinglePermit permit;
  quic::SendStream stream;
};

struct StreamHandle {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  bool locally_opened = false;
  // Null once the stream has ended (end_stream lets it go, so that an ended stream's record
  // does not keep the QUIC stream); read and released under `streams_mutex`.
  std::shared_ptr<GuardedSendStream> send;
  std::shared_ptr<GuardedStreamEntry> entry;
  std::shared_ptr<Notifier> wake;
};

struct NetHostShared {
  // The host's runtime, for the tasks that registration spawns; outlived by nothing that uses it.
  asio::io_context* context = nullptr;

  std::atomic<std::uint64_t> next_conn_id{1};
  mutable std::mutex conns_mutex;
  std::map<std::uint64_t, ConnEntry> conns;

  using EntryMap = std::map<std::uint64_t, std::shared_ptr<GuardedStreamEntry>>;

  std::atomic<std::uint64_t> next_stream_id{1};
  mutable std::mutex streams_mutex;
  // Every stream until its entry is dropped (ended streams go, oldest first, once the entries
  // take more than their share of the history bound). The rest under `streams_mutex` too.
  std::map<std::uint64_t, std::shared_ptr<StreamHandle>> streams;
  // The streams not ended yet, which the trim weighs against each other.
  EntryMap live_streams;
  // The ended streams still in the table, whose entries go from the oldest (the lowest
  // identifier) on; and those of them whose histories still hold chunks a trim may drop, which
  // it takes from the oldest on and forgets once emptied (an ended stream gets no chunk again),
  // so that no pass looks at an emptied history twice.
  EntryMap ended_streams;
  EntryMap ended_with_chunks;

  mutable std::mutex events_mutex;
  EventHub events{kEventHistoryCapacity};

  std::size_t stream_history_limit = kStreamHistoryLimit;
  // The bytes all stream histories hold together, and the bound on them; one pump at a time
  // trims (the others go on) under `trim_mutex`, taken with no other lock held.
  std::shared_ptr<HistoryBudget> history_budget =
      std::make_shared<HistoryBudget>(kStreamHistoryBytes);
  std::mutex trim_mutex;

  // Set when the host is being destroyed: connections that close from then on go unreported,
  // and streams cut off from then on get no end.
  std::atomic<bool> stopping{false};

  // The bound of a dial and of an accepted seed-proof exchange.
  std::atomic<std::int64_t> exchange_timeout_ms{10000};
  std::chrono::milliseconds exchange_timeout() const {
    return std::chrono::milliseconds(exchange_timeout_ms.load(std::memory_order_relaxed));
  }

  // The stream's handle; null for an identifier never given and for an ended stream whose entry
  // was dropped (identifiers are never given twice, so no later stream answers for it).
  std::shared_ptr<StreamHandle> find_stream(std::uint64_t stream_id) const {
    std::lock_guard lock(streams_mutex);
    auto it = streams.find(stream_id);
    return it == streams.end() ? nullptr : it->second;
  }
};

}  // namespace zor::daemon
