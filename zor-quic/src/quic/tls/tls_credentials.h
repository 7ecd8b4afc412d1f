// The TLS side of an endpoint's identity: the Ed25519 key as an RFC 7250 raw public key in
// GnuTLS certificate credentials, and the one priority string every session uses.
//
// Built once per endpoint and shared (read only) by all of its sessions, on its strand.
#pragma once

#include <gnutls/gnutls.h>

#include <expected>
#include <memory>
#include <string>

#include "zor/quic/key.h"

namespace zor::quic::detail {

class TlsCredentials {
 public:
  // Errors are GnuTLS's texts.
  static std::expected<std::unique_ptr<TlsCredentials>, std::string> create(
      const SecretKeyBytes& secret);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  const PublicKeyBytes& public_key() const { return public_key_; }
  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  gnutls_priority_t priority() const { return priority_; }

 private:
  TlsCredentials() = default;

  PublicKeyBytes public_key_{};
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

}  // namespace zor::quic::detail
