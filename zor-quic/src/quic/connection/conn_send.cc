// How a connection sends: the write loop that feeds ngtcp2 stream data and batches the packets
// for segmentation offload, the timer that drives pacing, loss recovery and time-outs, and the
// one that bounds how long an ACK waits for the application's answer.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "quic/connection/conn_impl.h"
#include "quic/connection/stream_impl.h"
#include "quic/endpoint/clock.h"
#include "quic/endpoint/endpoint_core.h"

namespace zor::quic::detail {

namespace {

// Segmentation offload takes at most 64 datagrams per call.
constexpr std::size_t kMaxGsoSegments = 64;

std::atomic<std::int64_t> reply_grace_us{kReplyGrace.count()};

}  // namespace

std::chrono::microseconds reply_grace() {
  return std::chrono::microseconds(reply_grace_us.load(std::memory_order_relaxed));
}

void set_reply_grace_for_testing(std::chrono::microseconds grace) {
  reply_grace_us.store(grace.count(), std::memory_order_relaxed);
}

void ConnImpl::schedule_write() {
  if (write_scheduled_) return;
  write_scheduled_ = true;
  if (handshake_flight_) {
    core_.defer_handshake_write(shared_from_this());
  } else {
    core_.defer_write(shared_from_this());
  }
}

void ConnImpl::write_if_scheduled() {
  if (write_scheduled_) write();
}

void ConnImpl::write_later() {
  // A handler of its own, so that received ACKs get in between two bursts.
  write_scheduled_ = true;
  core_.post([self = shared_from_this()] { self->write_if_scheduled(); });
}

std::shared_ptr<StreamImpl> ConnImpl::next_sendable(bool data_allowed) {
  while (!send_queue_.empty() && !send_queue_.front()->sendable(true)) {
    send_queue_.front()->in_send_queue = false;
    send_queue_.pop_front();
  }
  if (send_queue_.empty()) return nullptr;
  if (data_allowed) return send_queue_.front();
  // The connection window is exhausted: only a FIN without data may go.
  for (auto it = send_queue_.begin(); it != send_queue_.end(); ++it) {
    if ((*it)->sendable(false)) {
      auto stream = *it;
      send_queue_.erase(it);
      send_queue_.push_front(stream);
      return stream;
    }
  }
  return nullptr;
}

void ConnImpl::expect_reply(std::size_t bytes) {
  if (reply_due_ != 0) {
    held_bytes_ += bytes;
    if (held_bytes_ > kReplyHoldBytes) reply_due_ = 0;
    return;
  }
  if (!replies_expected_ || state_ != State::kEstablished || bytes > kReplyHoldBytes) return;
  reply_due_ = now_ns() + to_ngtcp2(reply_grace());
  held_bytes_ = bytes;
}

void ConnImpl::answered() {
  replies_expected_ = true;
  if (reply_due_ == 0) return;
  reply_due_ = 0;
  schedule_write();
}

bool ConnImpl::defer_write_for_reply() {
  if (reply_due_ == 0) return false;
  if (handshake_flight_ || !send_queue_.empty() || now_ns() >= reply_due_) {
    // Data of our own goes now, and the ACK with it; or the application let the grace pass.
    if (send_queue_.empty()) replies_expected_ = false;
    reply_due_ = 0;
    return false;
  }
  // A pending wait that ends later belongs to a longer grace (a test's); it must not hold this one.
  if (grace_armed_ == 0 || grace_armed_ > reply_due_) arm_grace_timer();
  return true;
}

void ConnImpl::arm_grace_timer() {
  if (!grace_timer_) return;
  grace_armed_ = reply_due_;
  grace_timer_->expires_at(to_time_point(reply_due_));
  grace_timer_->async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    self->grace_armed_ = 0;
    // Sends what is still held once its grace is over, or waits again for the grace in force.
    auto on_grace = [&self] {
      if (self->reply_due_ != 0) self->write();
    };
    self->core_.run_flushed(on_grace);
  });
}

void ConnImpl::want_send(StreamImpl& stream) {
  answered();
  if (stream.in_send_queue || !stream.sendable(true)) return;
  auto it = streams_.find(stream.id());
  if (it == streams_.end()) return;
  stream.in_send_queue = true;
  send_queue_.push_back(it->second);
  schedule_write();
}

void ConnImpl::write() {
  write_scheduled_ = false;
  if (conn_ == nullptr || !open() || send_blocked_ || defer_write_for_reply()) return;
  handshake_flight_ = false;
  auto self = shared_from_this();
  const ngtcp2_tstamp ts = now_ns();
  // What is due goes first, as ngtcp2 asks; often that is only a passed pacing instant, which
  // would otherwise keep the expiry in the past.
  if (ngtcp2_conn_get_expiry(conn_) <= ts) {
    if (int rv = ngtcp2_conn_handle_expiry(conn_, ts); rv != 0) {
      handle_error(rv);
      return;
    }
  }
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t path_max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::span<std::uint8_t> buf = core_.tx_buffer();
  const std::size_t batch_limit =
      std::max<std::size_t>(1, std::min(kMaxGsoSegments, (buf.size() - max_udp) / max_udp));
  const std::size_t quantum =
      std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / max_udp);

  ngtcp2_path_storage ps;
  ngtcp2_path_storage batch_ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_path_storage_zero(&batch_ps);
  ngtcp2_pkt_info pi;
  std::array<ngtcp2_vec, 16> vecs;
  std::size_t batch_len = 0;
  std::size_t segment = 0;
  std::size_t in_batch = 0;
  std::size_t packets = 0;
  std::size_t stalls = 0;
  bool more = false;

  auto flush = [&] {
    if (in_batch > 0) send_batch(batch_ps.path, buf.first(batch_len), segment);
    batch_len = 0;
    in_batch = 0;
    return !send_blocked_;
  };
  // Round-robin between streams: the one that just wrote goes to the back.
  auto rotate = [&](const std::shared_ptr<StreamImpl>& stream) {
    if (send_queue_.empty() || send_queue_.front() != stream) return;
    send_queue_.pop_front();
    if (stream->sendable(true)) {
      send_queue_.push_back(stream);
    } else {
      stream->in_send_queue = false;
    }
  };
  auto drop = [&](const std::shared_ptr<StreamImpl>& stream) {
    if (!send_queue_.empty() && send_queue_.front() == stream) send_queue_.pop_front();
    stream->in_send_queue = false;
  };

  for (;;) {
    std::shared_ptr<StreamImpl> stream;
    // A stream that makes no progress must not keep the packet open for ever.
    if (stalls <= send_queue_.size()) {
      stream = next_sendable(ngtcp2_conn_get_max_data_left(conn_) > 0);
    }
    std::size_t nvecs = 0;
    bool fin = false;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t id = -1;
    if (stream) {
      id = stream->id();
      nvecs = stream->unsent(vecs.data(), vecs.size(), fin);
      if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data() + batch_len, max_udp, &ndatalen,
                                  flags, id, vecs.data(), nvecs, ts);
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          stream->on_blocked();
          drop(stream);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          // Not shut by us, so by the peer's STOP_SENDING (ngtcp2 0.12 reports it no other way).
          stream->on_stopped(std::nullopt);
          drop(stream);
          continue;
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          drop(stream);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          stalls = ndatalen > 0 ? 0 : stalls + 1;
          stream->on_written(static_cast<std::size_t>(ndatalen), fin);
          rotate(stream);
          continue;
        default:
          flush();
          handle_error(static_cast<int>(nwrite));
          return;
      }
    }
    if (stream && ndatalen >= 0) {
      stream->on_written(static_cast<std::size_t>(ndatalen), fin);
      rotate(stream);
    }
    stalls = 0;
    if (nwrite == 0) break;

    const auto size = static_cast<std::size_t>(nwrite);
    std::size_t at = batch_len;
    const bool joins = in_batch > 0 && ngtcp2_path_eq(&batch_ps.path, &ps.path) &&
                       size <= segment && !(segment > path_max_udp && size != segment);
    if (in_batch > 0 && !joins) {
      if (!flush()) break;
      std::memmove(buf.data(), buf.data() + at, size);
      at = 0;
    }
    if (in_batch == 0) {
      ngtcp2_path_copy(&batch_ps.path, &ps.path);
      segment = size;
    }
    batch_len = at + size;
    ++in_batch;
    ++packets;
    // Only the last datagram of a batch may be shorter.
    if ((in_batch == batch_limit || size < segment) && !flush()) break;
    if (packets >= quantum) {
      more = true;
      break;
    }
  }
  flush();
  // ngtcp2 0.12 paces with its 333 ms initial RTT until it has a sample, which stalls the
  // handshake by ~22 ms; pace only once the RTT is known.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  const ngtcp2_tstamp unpaced_expiry = ngtcp2_conn_get_expiry(conn_);
  if (stat.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (more) write_later();
  // The pacing instant only gates the next packet. With nothing left to send, a timer for it
  // would wake the endpoint a few microseconds after every send for nothing; the next write
  // meets the instant itself, and arms the timer for it if it still has to wait.
  if (more || !send_queue_.empty()) {
    arm_timer();
  } else {
    arm_timer_at(unpaced_expiry);
  }
}

void ConnImpl::send_batch(const ngtcp2_path& path, std::span<const std::uint8_t> data,
                          std::size_t segment) {
  auto* socket = static_cast<UdpSocket*>(path.user_data);
  if (socket == nullptr) return;
  if (socket->send(SockAddr::from(path.remote), data, segment) != UdpSocket::SendResult::kBlocked) {
    // A failed send is a lost packet; recovery resends it.
    return;
  }
  send_blocked_ = true;
  socket->async_wait_writable([weak = weak_from_this()](const std::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->send_blocked_ = false;
    if (!ec) self->write();
  });
}

void ConnImpl::arm_timer() {
  if (conn_ != nullptr) arm_timer_at(ngtcp2_conn_get_expiry(conn_));
}

void ConnImpl::arm_timer_at(ngtcp2_tstamp expiry) {
  if (conn_ == nullptr || !timer_) return;
  if (expiry == armed_expiry_) return;
  // The expiry moves with nearly every packet (ACK delay, loss detection, idle). A later one
  // keeps the wait already armed, which then fires early once and re-arms; re-arming for each
  // packet would cancel the wait and reprogram the timer each time.
  if (armed_expiry_ != 0 && armed_expiry_ != UINT64_MAX && expiry > armed_expiry_) return;
  start_timer(expiry);
}

void ConnImpl::arm_close_timer() {
  if (!timer_) return;
  // Three probe time-outs, as QUIC asks for the closing and draining periods.
  ngtcp2_duration pto = conn_ != nullptr ? ngtcp2_conn_get_pto(conn_) : 0;
  start_timer(now_ns() + 3 * pto);
}

void ConnImpl::start_timer(ngtcp2_tstamp expiry) {
  armed_expiry_ = expiry;
  ++timer_generation_;
  if (expiry == UINT64_MAX) {
    timer_->cancel();
    return;
  }
  timer_->expires_at(to_time_point(expiry));
  timer_->async_wait(
      [weak = weak_from_this(), generation = timer_generation_](const std::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self || self->timer_generation_ != generation) return;
        auto on_timer = [&self] { self->on_timer(); };
        self->core_.run_flushed(on_timer);
      });
}

void ConnImpl::on_timer() {
  auto self = shared_from_this();
  armed_expiry_ = 0;
  if (state_ == State::kClosing || state_ == State::kDraining) {
    release();
    return;
  }
  if (conn_ == nullptr || !open() || defer_write_for_reply()) return;
  const ngtcp2_tstamp now = now_ns();
  if (ngtcp2_conn_get_expiry(conn_) > now) {
    // Armed for an expiry that has since moved later (see arm_timer).
    arm_timer();
    return;
  }
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
    handle_error(rv);
    return;
  }
  write();
}

}  // namespace zor::quic::detail
