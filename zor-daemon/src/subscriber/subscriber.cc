/*
 * Builds frames on the caller's thread and queues them for a pool thread to write. Copies of a
 * writer share one queue, which also lends out the buffers the frames are built in. A call that
 * fails to build or queue its frame returns the error and never runs the completion callback; once
 * queued, the outcome goes to the callback instead.
 */
#include "zor/daemon/subscriber/subscriber.h"

#include <future>
#include <string>
#include <utility>

#include "subscriber/fd_sink.h"
#include "subscriber/subscriber_queue.h"
#include "subscriber/writer_pool.h"

namespace zor::daemon {
namespace {

// An empty callback must stay empty: wrapped in the lambda it would look callable, and
// finish_current would call through to nothing and throw.
internal::FrameDone finish_of(SubscriberWriter::Done done) {
  if (!done) return {};
  return [done = std::move(done)](const std::expected<void, FrameError>& result) {
    done(result.has_value());
  };
}

}  // namespace

SubscriberWriter::SubscriberWriter(std::shared_ptr<internal::SubscriberQueue> queue)
    : queue_(std::move(queue)) {}

SubscriberWriter::SubscriberWriter(std::unique_ptr<ByteWriter> writer)
    : SubscriberWriter(
          std::make_shared<internal::SubscriberQueue>(internal::writer_sink(std::move(writer)))) {}

SubscriberWriter SubscriberWriter::over_fd(int fd) {
  return SubscriberWriter(
      std::make_shared<internal::SubscriberQueue>(internal::descriptor_sink(fd)));
}

std::expected<std::string, FrameError> SubscriberWriter::built(const Envelope& envelope) const {
  std::string frame = queue_->take_frame_buffer();
  if (auto ok = build_json_frame(envelope, frame); !ok) return std::unexpected(ok.error());
  return frame;
}

std::expected<void, FrameError> SubscriberWriter::queue_presence(const Envelope& envelope) const {
  auto frame = built(envelope);
  if (!frame) return std::unexpected(frame.error());
  // Marked as presence, the frame counts against the queue's presence room and can be refused when
  // that is full.
  return queue_->push(internal::QueuedFrame{
      .frame = std::move(*frame), .chunk = std::nullopt, .presence = true, .done = {}});
}

std::expected<void, FrameError> SubscriberWriter::queue_frame(const Envelope& envelope,
                                                              Done done) const {
  auto frame = built(envelope);
  if (!frame) return std::unexpected(frame.error());
  return queue_->push(internal::QueuedFrame{.frame = std::move(*frame),
                                            .chunk = std::nullopt,
                                            .presence = false,
                                            .done = finish_of(std::move(done))});
}

std::expected<void, FrameError> SubscriberWriter::queue_stream_data(
    std::uint64_t stream_id, std::uint64_t seq, std::span<const std::uint8_t> bytes,
    Done done) const {
  std::string frame = queue_->take_frame_buffer();
  // Only the chunk's size is needed here; the pool's thread adds the Base64 text later, so the
  // caller does not pay for the encoding.
  if (auto begun = begin_stream_data_frame(stream_id, seq, bytes.size(), frame); !begun) {
    return begun;
  }
  std::vector<std::uint8_t> chunk = queue_->take_chunk_buffer();
  // Copied because the span need not outlive this call, while the frame may wait long after it.
  chunk.assign(bytes.begin(), bytes.end());
  return queue_->push(internal::QueuedFrame{.frame = std::move(frame),
                                            .chunk = std::move(chunk),
                                            .presence = false,
                                            .done = finish_of(std::move(done))});
}

// Blocks until the frame is written or has failed. Called from a completion callback of the same
// writer, it would wait for the very thread it runs on.
std::expected<void, FrameError> SubscriberWriter::write_frame(const Envelope& envelope) const {
  auto frame = built(envelope);
  if (!frame) return std::unexpected(frame.error());
  // Shared: the pool's thread may still be inside set_value when get returns here.
  auto written = std::make_shared<std::promise<std::expected<void, FrameError>>>();
  auto outcome = written->get_future();
  auto queued = queue_->push(
      internal::QueuedFrame{.frame = std::move(*frame),
                            .chunk = std::nullopt,
                            .presence = false,
                            .done = [written](const std::expected<void, FrameError>& result) {
                              written->set_value(result);
                            }});
  // Must come before get: a refused frame never runs its callback, so the promise would stay unset
  // and get would block forever.
  if (!queued) return queued;
  return outcome.get();
}

void SubscriberWriter::wait_written() const { queue_->wait_written(); }

// The bound is shared by all writers of the process, not just one.
void SubscriberWriter::set_stall_bound_for_testing(std::chrono::milliseconds bound) {
  internal::set_writer_stall_bound(bound);
}

}  // namespace zor::daemon
