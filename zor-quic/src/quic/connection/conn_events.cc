// What a connection does when ngtcp2 reports an event, and the stream services it offers its
// streams. ngtcp2 calls these in the middle of reading or writing a packet, so they only update
// state and wake waiting operations (which run later, on the strand); none of them writes.
#include <algorithm>

#include "quic/connection/conn_impl.h"
#include "quic/connection/stream_impl.h"
#include "quic/endpoint/endpoint_core.h"

namespace zor::quic::detail {

namespace {

StreamImpl* stream_of(void* stream_user_data) { return static_cast<StreamImpl*>(stream_user_data); }

}  // namespace

int ConnImpl::on_handshake_completed() {
  auto peer = tls_->verified_peer();
  if (!peer) {
    local_failure_ = peer.error();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  remote_key_ = peer->key;
  alpn_ = std::move(peer->alpn);
  tls_->release_session();
  state_ = State::kEstablished;
  if (!dialer_) core_.incoming_ready(shared_from_this());
  events_.wake_all();
  return 0;
}

int ConnImpl::on_handshake_confirmed() {
  confirmed_ = true;
  events_.wake_all();
  return 0;
}

int ConnImpl::on_stream_open(std::int64_t id) {
  // Only the peer's bidirectional streams arrive here; it may open no unidirectional ones.
  if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn_, id)) return 0;
  auto stream = std::make_shared<StreamImpl>(*this, id, true);
  ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
  streams_.emplace(id, stream);
  incoming_.push_back(std::move(stream));
  events_.wake_all();
  return 0;
}

int ConnImpl::on_stream_data(std::uint32_t flags, std::int64_t id,
                             std::span<const std::uint8_t> data, void* stream) {
  if (StreamImpl* s = stream_of(stream)) {
    s->on_data(data, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    if (!data.empty()) expect_reply(data.size());
  } else if (!data.empty()) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, data.size());
    ngtcp2_conn_extend_max_offset(conn_, data.size());
  }
  return 0;
}

int ConnImpl::on_acked(std::int64_t, std::uint64_t offset, std::uint64_t length, void* stream) {
  if (StreamImpl* s = stream_of(stream)) s->on_acked(offset, length);
  return 0;
}

int ConnImpl::on_stream_close(std::int64_t id, std::optional<std::uint64_t> code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto stream = std::move(it->second);
  streams_.erase(it);
  stream->on_closed(code);
  maybe_return_stream_credit(*stream);
  return 0;
}

int ConnImpl::on_stream_reset(std::int64_t, std::uint64_t code, void* stream) {
  if (StreamImpl* s = stream_of(stream)) s->on_reset(code);
  return 0;
}

int ConnImpl::on_extend_max_stream_data(std::int64_t, void* stream) {
  if (StreamImpl* s = stream_of(stream)) s->on_unblocked();
  return 0;
}

int ConnImpl::on_extend_max_local_streams() {
  events_.wake_all();
  return 0;
}

int ConnImpl::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  *cid = random_cid(cidlen);
  core_.generate_reset_token(token, *cid);
  core_.add_route(*cid, *this);
  return 0;
}

int ConnImpl::on_remove_connection_id(const ngtcp2_cid* cid) {
  core_.remove_route(*cid);
  return 0;
}

int ConnImpl::on_dcid_status(int type, const std::uint8_t* token) {
  if (token == nullptr) return 0;
  if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) {
    core_.add_reset_token(token, *this);
  } else {
    core_.remove_reset_token(token);
  }
  return 0;
}

int ConnImpl::on_stateless_reset() {
  reset_received_ = true;
  return 0;
}

// --- services for streams and the public operations ---

std::shared_ptr<StreamImpl> ConnImpl::open_stream() {
  if (conn_ == nullptr || state_ != State::kEstablished) return nullptr;
  std::int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return nullptr;
  auto stream = std::make_shared<StreamImpl>(*this, id, false);
  ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
  streams_.emplace(id, stream);
  return stream;
}

std::shared_ptr<StreamImpl> ConnImpl::next_incoming_stream() {
  if (incoming_.empty()) return nullptr;
  auto stream = std::move(incoming_.front());
  incoming_.pop_front();
  return stream;
}

std::uint64_t ConnImpl::send_buffer_limit() const { return core_.config().stream_send_buffer; }

void ConnImpl::return_data_credit(StreamImpl& stream, std::size_t n) {
  if (conn_ == nullptr) return;
  if (!stream.closed()) ngtcp2_conn_extend_max_stream_offset(conn_, stream.id(), n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_write();
}

void ConnImpl::return_connection_credit(std::size_t n) {
  if (conn_ == nullptr) return;
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_write();
}

void ConnImpl::maybe_return_stream_credit(StreamImpl& stream) {
  // The peer may open another stream only once this one is gone for good and its data was read
  // or thrown away, so unread streams cannot pile up without bound.
  if (!stream.remote() || stream.credit_returned || !stream.finished_with()) return;
  stream.credit_returned = true;
  if (conn_ == nullptr) return;
  ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  schedule_write();
}

void ConnImpl::stop_receiving(std::int64_t id, std::uint64_t code) {
  if (conn_ == nullptr) return;
  ngtcp2_conn_shutdown_stream_read(conn_, id, code);
  schedule_write();
}

void ConnImpl::reset_sending(std::int64_t id, std::uint64_t code) {
  if (conn_ == nullptr) return;
  ngtcp2_conn_shutdown_stream_write(conn_, id, code);
  answered();
  schedule_write();
}

}  // namespace zor::quic::detail
