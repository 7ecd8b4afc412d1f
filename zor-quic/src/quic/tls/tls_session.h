// One connection's TLS 1.3 session, configured for QUIC through ngtcp2's GnuTLS helper.
//
// The session checks the peer's raw public key as it arrives: a dialer rejects any key but the
// expected one; an acceptor records whatever Ed25519 key the dialer presents. GnuTLS then proves
// possession through CertificateVerify, so the recorded key is trusted only once the handshake
// has completed (see `verified_peer`).
//
// Strand only. The session must outlive its ngtcp2 connection's use of it; release_session
// ends that use early.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/tls/tls_credentials.h"
#include "zor/quic/key.h"

namespace zor::quic::detail {

class TlsSession {
 public:
  // Errors are GnuTLS's texts.
  static std::expected<std::unique_ptr<TlsSession>, std::string> dialer(
      const TlsCredentials& creds, const std::string& alpn, const PublicKeyBytes& expected_key);
  static std::expected<std::unique_ptr<TlsSession>, std::string> acceptor(
      const TlsCredentials& creds, const std::vector<std::string>& alpns);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Ties the session to its connection; call right after the connection is created, before it
  // writes anything.
  void attach(ngtcp2_conn* conn);

  struct Peer {
    PublicKeyBytes key;
    std::string alpn;
  };
  // After the handshake completed: the peer's key and the agreed protocol, or why they cannot
  // be trusted.
  std::expected<Peer, std::string> verified_peer() const;

  // Once the handshake has completed and the peer was read: frees the GnuTLS session, which
  // nothing needs any more (the packet keys are ngtcp2's, and neither side sends tickets or other
  // post-handshake messages). A session holds about 9 KiB for as long as its connection lives.
  void release_session();

  // Why the session refused the peer's key, if it did.
  const std::string& rejection() const { return rejection_; }

 private:
  TlsSession() = default;
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int verify(gnutls_session_t session);
  int on_peer_certificate();

  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  std::optional<PublicKeyBytes> expected_key_;
  std::optional<PublicKeyBytes> peer_key_;
  std::vector<std::string> accepted_alpns_;
  std::string rejection_;
};

}  // namespace zor::quic::detail
