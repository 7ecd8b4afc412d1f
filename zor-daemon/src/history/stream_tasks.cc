#include "history/stream_tasks.h"

#include <asio/strand.hpp>
#include <atomic>

#include "history/history_trim.h"
#include "zor/daemon/host/runtime.h"

namespace zor::daemon {
namespace {

// Completes when the pump may read: at once unless back-pressure is on and the history is full.
asio::awaitable<void> wait_for_room(const std::shared_ptr<GuardedStreamEntry>& entry,
                                    const std::shared_ptr<Notifier>& wake) {
  for (;;) {
    {
      std::lock_guard lock(entry->mutex);
      if (entry->entry.has_room()) co_return;
    }
    co_await wake->wait();
  }
}

// Completes once the chunk's frame has been written, has failed, or was left with a subscriber
// that another replaced.
asio::awaitable<void> wait_for_frame(const std::shared_ptr<std::atomic<bool>>& written,
                                     const std::shared_ptr<Notifier>& wake) {
  while (!written->load(std::memory_order_acquire)) co_await wake->wait();
}

asio::awaitable<void> pump_stream(quic::RecvStream recv, std::shared_ptr<GuardedStreamEntry> entry,
                                  std::shared_ptr<Notifier> wake,
                                  std::shared_ptr<NetHostShared> shared) {
  for (;;) {
    co_await wait_for_room(entry, wake);
    auto chunk = co_await recv.read_block(kStreamChunkMax);
    // A clean end and a failed read (reset, connection lost) look the same to a subscriber.
    if (!chunk || chunk->empty()) break;
    // The next chunk is read only once this one's frame is off the subscriber's hands, so a
    // subscriber that stops reading holds the peer back through flow control (until its writer
    // is let go) instead of piling frames up here.
    auto written = std::make_shared<std::atomic<bool>>(false);
    bool queued = false;
    {
      std::lock_guard lock(entry->mutex);
      // Kept as read: the history owns the block the QUIC layer filled.
      queued = entry->entry.append_chunk(std::move(*chunk), [written, wake] {
        written->store(true, std::memory_order_release);
        wake->notify();
      });
    }
    if (shared->history_budget->wants_trim()) trim_stream_histories(*shared);
    if (queued) co_await wait_for_frame(written, wake);
  }
  // A host being destroyed cut the stream off (its close failed the read): that is no end.
  if (shared->stopping.load(std::memory_order_acquire)) co_return;
  {
    std::lock_guard lock(entry->mutex);
    entry->entry.emit_stream_eof();
  }
  end_stream(*shared, entry);
}

}  // namespace

asio::awaitable<void> connection_stream_task(quic::Connection conn, std::string remote_id_hex,
                                             std::shared_ptr<NetHostShared> shared,
                                             std::uint64_t conn_id) {
  for (;;) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;
    register_stream(shared, conn_id, remote_id_hex, std::move(stream->send),
                    std::move(stream->recv), false);
  }
}

std::uint64_t register_stream(const std::shared_ptr<NetHostShared>& shared, std::uint64_t conn_id,
                              const std::string& remote_id_hex, quic::SendStream send,
                              quic::RecvStream recv, bool locally_opened) {
  const std::uint64_t stream_id = shared->next_stream_id.fetch_add(1, std::memory_order_relaxed);
  auto entry = std::make_shared<GuardedStreamEntry>(stream_id, shared->stream_history_limit,
                                                    shared->history_budget);
  auto wake = std::make_shared<Notifier>();
  add_stream(*shared, stream_id,
             std::make_shared<StreamHandle>(
                 StreamHandle{conn_id, remote_id_hex, locally_opened,
                              std::make_shared<GuardedSendStream>(std::move(send)), entry, wake}));
  Runtime::spawn(asio::make_strand(*shared->context),
                 pump_stream(std::move(recv), entry, wake, shared));
  return stream_id;
}

}  // namespace zor::daemon
