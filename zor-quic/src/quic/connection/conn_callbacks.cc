/*
 * Builds the one table of callbacks that ngtcp2 calls while a ConnImpl has it read or write
 * packets. The functions here turn the untyped user data back into the connection, drop the
 * arguments it has no use for and pass its result back unchanged. That result matters: zero lets
 * ngtcp2 go on, while an error makes the ngtcp2 call in progress fail. No state is kept here apart
 * from the table itself.
 */
#include "quic/connection/conn_callbacks.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <optional>
#include <span>

#include "quic/connection/conn_impl.h"

namespace zor::quic::detail {

namespace {

// The pointer is the one dial() and accept() give to ngtcp2 when they create the connection. It
// owns nothing, but it cannot dangle during a callback, because ConnImpl deletes its ngtcp2
// connection in teardown(), which its destructor also runs.
ConnImpl& conn_of(void* user_data) { return *static_cast<ConnImpl*>(user_data); }

int handshake_completed(ngtcp2_conn*, void* user_data) {
  return conn_of(user_data).on_handshake_completed();
}

int handshake_confirmed(ngtcp2_conn*, void* user_data) {
  return conn_of(user_data).on_handshake_confirmed();
}

// The TLS session is freed once the handshake completes (see TlsSession::release_session). What
// a peer may still send after it is a session ticket, which we would not use anyway (resumption
// is off): it is taken and dropped, as a TLS client without tickets drops it.
int recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                     const uint8_t* data, size_t datalen, void* user_data) {
  if (ngtcp2_conn_get_tls_native_handle(conn) == nullptr) return 0;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, datalen, user_data);
}

int stream_open(ngtcp2_conn*, int64_t stream_id, void* user_data) {
  return conn_of(user_data).on_stream_open(stream_id);
}

int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                     size_t datalen, void* user_data, void* stream_user_data) {
  // The span only borrows the bytes of the packet being read, so whatever must outlast the
  // callback has to be copied by the receiver.
  return conn_of(user_data).on_stream_data(flags, stream_id, std::span(data, datalen),
                                           stream_user_data);
}

int acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                             void* user_data, void* stream_user_data) {
  return conn_of(user_data).on_acked(stream_id, offset, datalen, stream_user_data);
}

// The stream's own user data is ignored, since on_stream_close() finds the stream by ID in order
// to remove it from the connection's map as well.
int stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                 void* user_data, void*) {
  std::optional<std::uint64_t> code;
  // The error code has a meaning only when this flag is set. The optional keeps a close without a
  // code apart from a close with code 0.
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) code = app_error_code;
  return conn_of(user_data).on_stream_close(stream_id, code);
}

int stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code,
                 void* user_data, void* stream_user_data) {
  return conn_of(user_data).on_stream_reset(stream_id, app_error_code, stream_user_data);
}

int extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data,
                           void* stream_user_data) {
  return conn_of(user_data).on_extend_max_stream_data(stream_id, stream_user_data);
}

int extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user_data) {
  return conn_of(user_data).on_extend_max_local_streams();
}

void rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { randombytes_buf(dest, destlen); }

// Both cid and token are outputs. The handler also registers a route for the new ID, which
// remove_connection_id later takes away again.
int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                          void* user_data) {
  return conn_of(user_data).on_new_connection_id(cid, token, cidlen);
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  return conn_of(user_data).on_remove_connection_id(cid);
}

// The token may be null, for a peer ID that came without a reset token; the handler then has
// nothing to register or remove.
int dcid_status(ngtcp2_conn*, int type, uint64_t, const ngtcp2_cid*, const uint8_t* token,
                void* user_data) {
  return conn_of(user_data).on_dcid_status(type, token);
}

int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  return conn_of(user_data).on_stateless_reset();
}

ngtcp2_callbacks make_callbacks() {
  // Value initialisation leaves every entry null that is not set below, and ngtcp2 reads a null
  // optional entry as an event nobody wants.
  ngtcp2_callbacks cb{};
  // Dialers and acceptors share the table, so it holds the entries of both roles: client_initial
  // and recv_retry serve a client, recv_client_initial serves a server.
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = recv_crypto_data;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.dcid_status = dcid_status;
  cb.handshake_completed = handshake_completed;
  cb.handshake_confirmed = handshake_confirmed;
  cb.stream_open = stream_open;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_close = stream_close;
  cb.stream_reset = stream_reset;
  cb.extend_max_stream_data = extend_max_stream_data;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
  cb.recv_stateless_reset = recv_stateless_reset;
  return cb;
}

}  // namespace

const ngtcp2_callbacks& callbacks() {
  // Initialised once, on the first call, even if several threads arrive together; the reference
  // stays valid until static objects are destroyed at exit.
  static const ngtcp2_callbacks table = make_callbacks();
  return table;
}

}  // namespace zor::quic::detail
