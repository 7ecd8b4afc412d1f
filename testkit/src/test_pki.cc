/*
 * Makes a throwaway PKI for TLS tests: a self-signed CA and a server certificate under it, written
 * as PEM together with the server's private key. Both certificates take the same path: new_key,
 * new_crt, then their extensions, and the signature last, because it covers whatever was set
 * before it. A failed step that is checked ends the run with its text in std::unexpected. The CA
 * key stays in memory and is gone on return, so nothing more can be issued under that CA.
 */
#include "zor/testkit/test_pki.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <asio/ip/address.hpp>
#include <ctime>
#include <fstream>
#include <memory>

namespace zor::testkit {

namespace {

// GnuTLS handles are pointers to opaque structs; with these deleters a unique_ptr releases them on
// every early return.
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

std::unexpected<std::string> fail(const char* what, int rv) {
  return std::unexpected(std::string(what) + ": " + gnutls_strerror(rv));
}

std::expected<Key, std::string> new_key() {
  gnutls_x509_privkey_t raw;
  int rv = gnutls_x509_privkey_init(&raw);
  if (rv < 0) return fail("key init", rv);
  // Owned from here on, so a failed generate below still frees the handle.
  Key key(raw);
  // The bits argument carries the curve itself, encoded by GNUTLS_CURVE_TO_BITS, rather than a key
  // size.
  rv = gnutls_x509_privkey_generate(raw, GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return fail("key generate", rv);
  return key;
}

// The result is still unsigned: the caller adds extensions and then signs. `serial` must differ
// between certificates of one issuer; here the CA has 1 and the server 2.
std::expected<Crt, std::string> new_crt(gnutls_x509_privkey_t key, const std::string& dn,
                                        unsigned char serial) {
  gnutls_x509_crt_t raw;
  int rv = gnutls_x509_crt_init(&raw);
  if (rv < 0) return fail("crt init", rv);
  Crt crt(raw);
  const std::time_t now = std::time(nullptr);
  gnutls_x509_crt_set_version(raw, 3);
  gnutls_x509_crt_set_serial(raw, &serial, 1);
  // Starting an hour back tolerates a peer whose clock runs slightly behind; the end is 30 * 86400
  // = 2,592,000 seconds ahead.
  gnutls_x509_crt_set_activation_time(raw, now - 3600);
  gnutls_x509_crt_set_expiration_time(raw, now + 30 * 86400);
  const char* err = nullptr;
  if ((rv = gnutls_x509_crt_set_dn(raw, dn.c_str(), &err)) < 0) return fail("set dn", rv);
  if ((rv = gnutls_x509_crt_set_key(raw, key)) < 0) return fail("set key", rv);
  return crt;
}

bool write_pem(const std::filesystem::path& file, const gnutls_datum_t& data) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data), data.size);
  return static_cast<bool>(out);
}

}  // namespace

std::expected<TestPki, std::string> make_test_pki(const std::filesystem::path& dir,
                                                  const std::vector<std::string>& names,
                                                  const std::string& prefix) {
  auto ca_key = new_key();
  if (!ca_key) return std::unexpected(ca_key.error());
  auto ca = new_crt(ca_key->get(), "CN=zor test CA", 1);
  if (!ca) return std::unexpected(ca.error());
  // 1 marks a CA, and -1 leaves the path length out, so the chain depth is not limited.
  gnutls_x509_crt_set_basic_constraints(ca->get(), 1, -1);
  gnutls_x509_crt_set_key_usage(ca->get(), GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN);
  // Subject and issuer are the same certificate, which makes it self-signed.
  int rv = gnutls_x509_crt_sign2(ca->get(), ca->get(), ca_key->get(), GNUTLS_DIG_SHA256, 0);
  if (rv < 0) return fail("sign ca", rv);

  auto key = new_key();
  if (!key) return std::unexpected(key.error());
  // The first name becomes the CN; with no names the CN is "relay" and the loop below adds no
  // alternative names.
  auto crt = new_crt(key->get(), "CN=" + (names.empty() ? std::string("relay") : names.front()), 2);
  if (!crt) return std::unexpected(crt.error());
  gnutls_x509_crt_set_basic_constraints(crt->get(), 0, -1);
  gnutls_x509_crt_set_key_usage(crt->get(), GNUTLS_KEY_DIGITAL_SIGNATURE);
  gnutls_x509_crt_set_key_purpose_oid(crt->get(), GNUTLS_KP_TLS_WWW_SERVER, 0);
  for (const auto& name : names) {
    std::error_code ec;
    auto address = asio::ip::make_address(name, ec);
    if (!ec && address.is_v4()) {
      auto bytes = address.to_v4().to_bytes();
      rv = gnutls_x509_crt_set_subject_alt_name(crt->get(), GNUTLS_SAN_IPADDRESS, bytes.data(),
                                                bytes.size(), GNUTLS_FSAN_APPEND);
    } else if (!ec) {
      auto bytes = address.to_v6().to_bytes();
      rv = gnutls_x509_crt_set_subject_alt_name(crt->get(), GNUTLS_SAN_IPADDRESS, bytes.data(),
                                                bytes.size(), GNUTLS_FSAN_APPEND);
    } else {
      rv = gnutls_x509_crt_set_subject_alt_name(crt->get(), GNUTLS_SAN_DNSNAME, name.data(),
                                                name.size(), GNUTLS_FSAN_APPEND);
    }
    if (rv < 0) return fail("set name", rv);
  }
  rv = gnutls_x509_crt_sign2(crt->get(), ca->get(), ca_key->get(), GNUTLS_DIG_SHA256, 0);
  if (rv < 0) return fail("sign cert", rv);

  TestPki out{(dir / (prefix + "ca.pem")).string(), (dir / (prefix + "cert.pem")).string(),
              (dir / (prefix + "key.pem")).string()};
  // Each export allocates pem.data anew, so it is freed before the next one reuses the struct.
  gnutls_datum_t pem{};
  if ((rv = gnutls_x509_crt_export2(ca->get(), GNUTLS_X509_FMT_PEM, &pem)) < 0) {
    return fail("export ca", rv);
  }
  bool ok = write_pem(out.ca_file, pem);
  gnutls_free(pem.data);
  if ((rv = gnutls_x509_crt_export2(crt->get(), GNUTLS_X509_FMT_PEM, &pem)) < 0) {
    return fail("export cert", rv);
  }
  // write_pem stands left of && so that it runs even after an earlier write failed; `ok` keeps
  // that failure.
  ok = write_pem(out.cert_file, pem) && ok;
  gnutls_free(pem.data);
  if ((rv = gnutls_x509_privkey_export2(key->get(), GNUTLS_X509_FMT_PEM, &pem)) < 0) {
    return fail("export key", rv);
  }
  ok = write_pem(out.key_file, pem) && ok;
  gnutls_free(pem.data);
  if (!ok) return std::unexpected("cannot write the PEM files in " + dir.string());
  return out;
}

}  // namespace zor::testkit
