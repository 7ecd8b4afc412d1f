/*
 * Sets up a connection's GnuTLS session for either role and checks the peer's raw key from inside
 * the handshake. The session pointer holds a ngtcp2_crypto_conn_ref, through which the callbacks
 * of GnuTLS and ngtcp2 find the TlsSession and the connection that attach stored.
 * on_peer_certificate records the key or a rejection text, and verified_peer later joins the key
 * with the agreed protocol. verified_peer reads the GnuTLS session, so it has to run before
 * release_session.
 */
#include "quic/tls/tls_session.h"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

namespace zor::quic::detail {

namespace {

std::string gnutls_failure(const char* what, int rv) {
  return std::string(what) + ": " + gnutls_strerror(rv);
}

// The datum borrows the string's bytes, so the string has to stay unchanged while the datum is in
// use.
gnutls_datum_t datum_of(const std::string& text) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned int>(text.size())};
}

// Common set-up of both roles; `flags` adds the role.
std::expected<gnutls_session_t, std::string> new_session(const TlsCredentials& creds,
                                                         unsigned int flags) {
  gnutls_session_t s = nullptr;
  // Raw public keys are negotiated only with GNUTLS_ENABLE_RAWPK. GNUTLS_NO_TICKETS keeps a server
  // from sending tickets after the handshake, when release_session may already have freed the
  // session.
  if (int rv = gnutls_init(&s, flags | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS); rv < 0) {
    return std::unexpected(gnutls_failure("gnutls_init", rv));
  }
  int rv = (flags & GNUTLS_SERVER) ? ngtcp2_crypto_gnutls_configure_server_session(s)
                                   : ngtcp2_crypto_gnutls_configure_client_session(s);
  // The ngtcp2 helper does not return a GnuTLS code, so gnutls_strerror would have nothing to
  // translate.
  if (rv != 0) {
    gnutls_deinit(s);
    return std::unexpected(std::string("ngtcp2_crypto_gnutls_configure_session failed"));
  }
  if (rv = gnutls_priority_set(s, creds.priority()); rv < 0) {
    gnutls_deinit(s);
    return std::unexpected(gnutls_failure("gnutls_priority_set", rv));
  }
  if (rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds.credentials()); rv < 0) {
    gnutls_deinit(s);
    return std::unexpected(gnutls_failure("gnutls_credentials_set", rv));
  }
  return s;
}

}  // namespace

std::expected<std::unique_ptr<TlsSession>, std::string> TlsSession::dialer(
    const TlsCredentials& creds, const std::string& alpn, const PublicKeyBytes& expected_key) {
  auto s = new_session(creds, GNUTLS_CLIENT);
  if (!s) return std::unexpected(s.error());
  std::unique_ptr<TlsSession> out(new TlsSession);
  // From here out owns the session, so the later error returns need no gnutls_deinit.
  out->session_ = *s;
  out->expected_key_ = expected_key;
  out->accepted_alpns_ = {alpn};
  gnutls_datum_t proto = datum_of(out->accepted_alpns_.front());
  if (int rv = gnutls_alpn_set_protocols(out->session_, &proto, 1, GNUTLS_ALPN_MANDATORY); rv < 0) {
    return std::unexpected(gnutls_failure("gnutls_alpn_set_protocols", rv));
  }
  // conn_ref_ lives inside the heap object, so its address stays the same when the unique_ptr
  // moves to the caller.
  out->conn_ref_ = {&TlsSession::get_conn, out.get()};
  gnutls_session_set_ptr(out->session_, &out->conn_ref_);
  gnutls_session_set_verify_function(out->session_, &TlsSession::verify);
  return out;
}

std::expected<std::unique_ptr<TlsSession>, std::string> TlsSession::acceptor(
    const TlsCredentials& creds, const std::vector<std::string>& alpns) {
  auto s = new_session(creds, GNUTLS_SERVER);
  if (!s) return std::unexpected(s.error());
  std::unique_ptr<TlsSession> out(new TlsSession);
  out->session_ = *s;
  out->accepted_alpns_ = alpns;
  std::vector<gnutls_datum_t> protos;
  for (const auto& alpn : out->accepted_alpns_) protos.push_back(datum_of(alpn));
  // With server precedence the order of alpns decides: for {"a", "b"} and a dialer that offers b
  // before a, the result is a.
  if (int rv = gnutls_alpn_set_protocols(out->session_, protos.data(),
                                         static_cast<unsigned>(protos.size()),
                                         GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      rv < 0) {
    return std::unexpected(gnutls_failure("gnutls_alpn_set_protocols", rv));
  }
  // Without this GnuTLS never asks the dialer for its key.
  gnutls_certificate_server_set_request(out->session_, GNUTLS_CERT_REQUIRE);
  out->conn_ref_ = {&TlsSession::get_conn, out.get()};
  gnutls_session_set_ptr(out->session_, &out->conn_ref_);
  gnutls_session_set_verify_function(out->session_, &TlsSession::verify);
  return out;
}

TlsSession::~TlsSession() {
  if (session_ != nullptr) gnutls_deinit(session_);
}

void TlsSession::attach(ngtcp2_conn* conn) {
  // get_conn returns conn_ to ngtcp2's callbacks, so it has to be set before the handshake is
  // driven.
  conn_ = conn;
  ngtcp2_conn_set_tls_native_handle(conn, session_);
}

void TlsSession::release_session() {
  if (session_ == nullptr) return;
  // The connection's handle is cleared before the deinit, so ngtcp2 is not left with a dangling
  // pointer.
  ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
  gnutls_deinit(session_);
  session_ = nullptr;
}

ngtcp2_conn* TlsSession::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<TlsSession*>(ref->user_data)->conn_;
}

// GnuTLS passes just the session, and user_data leads back to the object. A nonzero result aborts
// the handshake.
int TlsSession::verify(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<TlsSession*>(ref->user_data)->on_peer_certificate();
}

int TlsSession::on_peer_certificate() {
  if (gnutls_certificate_type_get2(session_, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    rejection_ = "peer did not present a raw public key";
    return -1;
  }
  unsigned int count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session_, &count);
  if (peers == nullptr || count == 0) {
    rejection_ = "peer presented no key";
    return -1;
  }
  gnutls_pubkey_t pk = nullptr;
  if (gnutls_pubkey_init(&pk) < 0) {
    rejection_ = "out of memory";
    return -1;
  }
  std::optional<PublicKeyBytes> key;
  // With raw public keys the peer's datum is a DER SubjectPublicKeyInfo instead of a certificate,
  // so it can be imported directly as a key.
  if (gnutls_pubkey_import(pk, &peers[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{};
    if (gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        key.emplace();
        std::memcpy(key->data(), x.data, 32);
      }
      // The export call allocated x.data, so it is freed whether or not the curve and size
      // matched.
      gnutls_free(x.data);
    }
  }
  gnutls_pubkey_deinit(pk);
  if (!key) {
    rejection_ = "peer key is not an Ed25519 key";
    return -1;
  }
  if (expected_key_ && *key != *expected_key_) {
    rejection_ = "peer key does not match the expected key";
    return -1;
  }
  // Set as the last step: after a failed check peer_key_ stays empty and verified_peer returns an
  // error.
  peer_key_ = key;
  return 0;
}

std::expected<TlsSession::Peer, std::string> TlsSession::verified_peer() const {
  if (!peer_key_) return std::unexpected(std::string("peer presented no key"));
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session_, &selected) < 0) {
    return std::unexpected(std::string("no application protocol agreed"));
  }
  std::string alpn(reinterpret_cast<const char*>(selected.data), selected.size);
  // A dialer's list has just the one protocol it offered, so any other choice by the server ends
  // here.
  if (std::find(accepted_alpns_.begin(), accepted_alpns_.end(), alpn) == accepted_alpns_.end()) {
    return std::unexpected(std::string("peer chose an application protocol it was not offered"));
  }
  return Peer{*peer_key_, std::move(alpn)};
}

}  // namespace zor::quic::detail
