/*
 * Makes one blocking TLS handshake over a loopback socket and reports how it ended. A negative
 * code from the checked setup steps returns at once in out.handshake; otherwise the handshake loop
 * leaves its last code there. Session holds the socket and the GnuTLS objects, so every return
 * releases them.
 */
#include "support/tls_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zor::relay::testing {

namespace {

constexpr int kTimeoutMs = 5000;

// The null and -1 defaults let a half-built session be destroyed. The session goes before the
// credentials, because GnuTLS keeps a pointer to them.
struct Session {
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  int fd = -1;
  ~Session() {
    if (session != nullptr) gnutls_deinit(session);
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
    if (fd >= 0) ::close(fd);
  }
};

int connected_socket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Whole seconds only: 5000 gives 5 s, while 1500 would give 1 s.
  const timeval limit{kTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ProbeResult probe_tls(std::uint16_t port, const std::string& ca_file, const std::string& alpn,
                      const std::string& priority) {
  ProbeResult out;
  Session s;
  s.fd = connected_socket(port);
  if (s.fd < 0) {
    // A negative code, so that a failed connection is not taken for a completed handshake, which
    // is 0.
    out.handshake = GNUTLS_E_PUSH_ERROR;
    return out;
  }
  if ((out.handshake = gnutls_certificate_allocate_credentials(&s.cred)) < 0) return out;
  gnutls_certificate_set_x509_trust_file(s.cred, ca_file.c_str(), GNUTLS_X509_FMT_PEM);
  if ((out.handshake = gnutls_init(&s.session, GNUTLS_CLIENT)) < 0) return out;
  if ((out.handshake = gnutls_priority_set_direct(s.session, priority.c_str(), nullptr)) < 0) {
    return out;
  }
  gnutls_credentials_set(s.session, GNUTLS_CRD_CERTIFICATE, s.cred);
  if (!alpn.empty()) {
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                            static_cast<unsigned>(alpn.size())};
    gnutls_alpn_set_protocols(s.session, &protocol, 1, 0);
  }
  gnutls_transport_set_int(s.session, s.fd);
  // The socket limits bound single calls; this one bounds the handshake as a whole.
  gnutls_handshake_set_timeout(s.session, kTimeoutMs);
  // Codes that are not fatal, such as GNUTLS_E_AGAIN or a warning alert, mean the handshake must
  // be called again.
  do {
    out.handshake = gnutls_handshake(s.session);
  } while (out.handshake < 0 && gnutls_error_is_fatal(out.handshake) == 0);
  if (out.handshake == GNUTLS_E_FATAL_ALERT_RECEIVED) out.alert = gnutls_alert_get(s.session);
  return out;
}

}  // namespace zor::relay::testing
