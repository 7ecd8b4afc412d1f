/*
 * Derives an Ed25519 key pair from a 32-byte seed and loads it into GnuTLS certificate credentials
 * as a raw public key, next to the parsed priority string. create builds the GnuTLS objects step
 * by step, and each error path frees what has not been handed on yet. The finished object owns the
 * credentials and the priority and frees both in its destructor.
 */
#include "quic/tls/tls_credentials.h"

#include <gnutls/abstract.h>
#include <sodium.h>

#include <array>
#include <cstring>

namespace zor::quic::detail {

namespace {

// TLS 1.3 only, Ed25519 signatures only, raw public keys on both sides. QUIC forbids the
// middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:"
    "+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_failure(const char* what, int rv) {
  return std::string(what) + ": " + gnutls_strerror(rv);
}

}  // namespace

std::expected<std::unique_ptr<TlsCredentials>, std::string> TlsCredentials::create(
    const SecretKeyBytes& secret) {
  std::unique_ptr<TlsCredentials> out(new TlsCredentials);

  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded;
  crypto_sign_seed_keypair(out->public_key_.data(), expanded.data(), secret.data());
  // Only the public half is needed, and the expanded form contains the seed, so it is wiped at
  // once.
  sodium_memzero(expanded.data(), expanded.size());

  gnutls_privkey_t priv = nullptr;
  if (int rv = gnutls_privkey_init(&priv); rv < 0) {
    return std::unexpected(gnutls_failure("gnutls_privkey_init", rv));
  }
  // For Ed25519, GnuTLS takes the public key as x and the seed as k, with no y. gnutls_datum_t has
  // a non-const pointer, hence the casts.
  gnutls_datum_t x{const_cast<unsigned char*>(out->public_key_.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(secret.data()), 32};
  if (int rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
      rv < 0) {
    gnutls_privkey_deinit(priv);
    return std::unexpected(gnutls_failure("gnutls_privkey_import_ecc_raw", rv));
  }

  gnutls_pubkey_t pub = nullptr;
  if (int rv = gnutls_pubkey_init(&pub); rv < 0) {
    gnutls_privkey_deinit(priv);
    return std::unexpected(gnutls_failure("gnutls_pubkey_init", rv));
  }
  if (int rv = gnutls_pubkey_import_privkey(pub, priv, 0, 0); rv < 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return std::unexpected(gnutls_failure("gnutls_pubkey_import_privkey", rv));
  }

  // The pcert takes `pub`; the credentials then take the pcert's contents and `priv`.
  gnutls_pcert_st pcert;
  if (int rv = gnutls_pcert_import_rawpk(&pcert, pub, 0); rv < 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return std::unexpected(gnutls_failure("gnutls_pcert_import_rawpk", rv));
  }
  if (int rv = gnutls_certificate_allocate_credentials(&out->credentials_); rv < 0) {
    // Freeing the pcert also frees pub, so pub gets no deinit of its own from here on.
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return std::unexpected(gnutls_failure("gnutls_certificate_allocate_credentials", rv));
  }
  if (int rv = gnutls_certificate_set_key(out->credentials_, nullptr, 0, &pcert, 1, priv); rv < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return std::unexpected(gnutls_failure("gnutls_certificate_set_key", rv));
  }

  // The credentials now own priv and the key material, so a failure here leaves the clean-up to
  // the destructor of out.
  if (int rv = gnutls_priority_init(&out->priority_, kPriority, nullptr); rv < 0) {
    return std::unexpected(gnutls_failure("gnutls_priority_init", rv));
  }
  return out;
}

TlsCredentials::~TlsCredentials() {
  // create can fail while either member is still null.
  if (priority_ != nullptr) gnutls_priority_deinit(priority_);
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

}  // namespace zor::quic::detail
