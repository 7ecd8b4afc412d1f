// Frames waiting for one relay link's writer, bounded in bytes: past the bound a frame is
// dropped, as a congested UDP path drops a datagram, so a peer that reads slowly loses only what
// was sent to it and never holds up anyone else. Frames lie end to end in one buffer, so that
// queueing a datagram allocates nothing once the buffer has grown.
//
//   WriteQueue queue(1 << 20);
//   if (queue.push(FrameType::kReceive, sender, datagram) && was_empty) wake the writer;
//   queue.take(batch, 64 * 1024);               // whole frames, for one TLS write
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zor/relay/frame.h"

namespace zor::relay {

class WriteQueue {
 public:
  explicit WriteQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // False (nothing queued, nothing framed) when the frame would pass the bound.
  bool push(FrameType type, std::span<const std::uint8_t> key, std::span<const std::uint8_t> body);
  // Moves whole frames into `out` while it stays within `max` bytes (at least one frame).
  void take(std::vector<std::uint8_t>& out, std::size_t max);
  void clear();
  // A new bound for what is pushed from now on.
  void set_max_bytes(std::size_t max_bytes) { max_bytes_ = max_bytes; }

  bool empty() const { return head_ == buffer_.size(); }
  std::size_t bytes() const { return buffer_.size() - head_; }
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t max_bytes_;
  std::size_t dropped_ = 0;
  // Queued frames are buffer_[head_, end); what lies before head_ has been taken.
  std::vector<std::uint8_t> buffer_;
  std::size_t head_ = 0;
};

}  // namespace zor::relay
