/*
 * Carries a byte stream over TLS 1.3 with GnuTLS on a non-blocking Asio socket. The client and
 * server factories prepare a session through setup; handshake must then succeed before data is
 * read or written or the channel binding is taken. When GnuTLS reports that it would block, the
 * coroutine waits for the socket and repeats the call. The session only borrows its credentials
 * and descriptor, so the link holds both for as long as the session lives.
 */
#include "zor/relay/tls_link.h"

#include <fcntl.h>
#include <gnutls/x509.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

namespace zor::relay {

namespace {

// TLS 1.3 only: the channel binding is the 1.3 exporter, and nothing older is needed.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

std::unexpected<LinkError> tls_error(int rv) {
  return std::unexpected(LinkError{LinkErrorCode::kTls, gnutls_strerror(rv)});
}

std::unexpected<LinkError> credentials_error(const std::string& file, int rv) {
  return std::unexpected(LinkError{LinkErrorCode::kCredentials, file + ": " + gnutls_strerror(rv)});
}

std::unexpected<LinkError> credentials_problem(const std::string& file, std::string_view problem,
                                               int rv) {
  return std::unexpected(LinkError{LinkErrorCode::kCredentials, file + ": " + std::string(problem) +
                                                                    ": " + gnutls_strerror(rv)});
}

// Far more than any certificate chain or key; a bound, so that a device given as a file
// cannot fill the memory.
constexpr std::size_t kMaxPemFile = 1 << 20;

// The file's bytes; errors name the file and say whether it is missing, empty, unreadable or
// too large (GnuTLS's own reading says only "Error while reading file.").
LinkResult<std::string> read_pem_file(const std::string& file) {
  const auto problem = [&](std::string what) {
    return std::unexpected(LinkError{LinkErrorCode::kCredentials, file + ": " + what});
  };
  // O_CLOEXEC keeps the descriptor, possibly that of a private key, out of programs this process
  // starts.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return problem("no such file");
    return problem(std::string("cannot open: ") + std::strerror(errno));
  }
  // Closes the descriptor on every return below, errors included.
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string out;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return problem(std::string("cannot read: ") + std::strerror(errno));
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
    // Checked after the append, so `out` may pass the bound by at most one buffer before the file
    // is refused.
    if (out.size() > kMaxPemFile) {
      return problem("larger than " + std::to_string(kMaxPemFile) + " bytes");
    }
  }
  if (out.empty()) return problem("empty file");
  return out;
}

// Borrows the string's memory: the string must outlive the datum and stay unchanged. The narrowing
// to unsigned loses nothing for files read above, which are bounded by kMaxPemFile.
gnutls_datum_t datum_of(std::string& bytes) {
  return {reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// A certificate list as gnutls_x509_crt_list_import2 hands it out.
struct Chain {
  // Takes over both the array and the certificates in it. Copying is deleted because two owners
  // would free them twice.
  Chain(gnutls_x509_crt_t* certs, unsigned size) : certs(certs), size(size) {}
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  ~Chain() {
    for (unsigned i = 0; i < size; ++i) gnutls_x509_crt_deinit(certs[i]);
    gnutls_free(certs);
  }
  gnutls_x509_crt_t* certs;
  unsigned size;
};

// GnuTLS's own push would raise SIGPIPE in a process that writes to a link its peer closed.
ssize_t push_no_signal(gnutls_transport_ptr_t fd, const giovec_t* iov, int count) {
  msghdr msg{};
  // GnuTLS declares giovec_t as the system's iovec on POSIX platforms, so the array is passed on
  // without conversion.
  msg.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(iov));
  msg.msg_iovlen = static_cast<std::size_t>(count);
  // The descriptor travels as the pointer's value, as gnutls_transport_set_int stored it. On
  // failure GnuTLS reads errno, which sendmsg has just set; nothing may run in between that
  // changes it.
  return ::sendmsg(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), &msg, MSG_NOSIGNAL);
}

// Whether a ClientHello's body offers TLS 1.3 in its supported_versions extension; true when it
// cannot be read, for GnuTLS to refuse as it sees fit.
bool offers_tls13(std::span<const std::uint8_t> hello) {
  constexpr std::uint16_t kSupportedVersions = 43;
  constexpr std::uint16_t kTls13 = 0x0304;
  // `at` walks over fields of variable length. With a 32-byte session id it goes from 34 to 34 + 1
  // + 32 = 67, where the cipher suites' length begins.
  std::size_t at = 2 + 32;  // legacy version, random
  // Neither reader checks bounds; each use must first make sure that its one or two bytes lie
  // inside the hello.
  auto u8 = [&](std::size_t pos) -> std::size_t { return hello[pos]; };
  auto u16 = [&](std::size_t pos) -> std::size_t { return (hello[pos] << 8) | hello[pos + 1]; };
  if (at + 1 > hello.size()) return true;
  at += 1 + u8(at);  // session id
  if (at + 2 > hello.size()) return true;
  at += 2 + u16(at);  // cipher suites
  if (at + 1 > hello.size()) return true;
  at += 1 + u8(at);                         // compression methods
  if (at + 2 > hello.size()) return false;  // no extensions: TLS 1.2 at most
  // Capped at the real size, so an overstated extensions length cannot lead the loop past the
  // buffer.
  const std::size_t end = std::min(hello.size(), at + 2 + u16(at));
  at += 2;
  while (at + 4 <= end) {
    const std::size_t type = u16(at);
    const std::size_t length = u16(at + 2);
    at += 4;
    if (at + length > end) return true;
    if (type == kSupportedVersions) {
      if (length < 1) return true;
      // The extension holds a length byte, then two-byte versions. For 02 03 04 the list ends at
      // `at` + 3 and the loop runs once, reading 0x0304. The minimum keeps an overstated list
      // length inside the extension.
      const std::size_t list_end = std::min(at + length, at + 1 + u8(at));
      for (std::size_t v = at + 1; v + 2 <= list_end; v += 2) {
        if (u16(v) == kTls13) return true;
      }
      return false;
    }
    at += length;
  }
  return false;
}

// Lets the client leave out the server name for an address, since that TLS extension carries DNS
// names only.
bool is_ip_literal(const std::string& host) {
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// Reads and parses both files before allocating any credentials. The PEM strings must stay alive
// through the imports, as the datums only point into them.
LinkResult<std::shared_ptr<ServerCredentials>> ServerCredentials::load(
    const std::string& cert_file, const std::string& key_file) {
  auto cert_pem = read_pem_file(cert_file);
  if (!cert_pem) return std::unexpected(cert_pem.error());
  auto key_pem = read_pem_file(key_file);
  if (!key_pem) return std::unexpected(key_pem.error());

  // Each file is parsed on its own first, so that an error says which one is wrong.
  gnutls_x509_crt_t* chain = nullptr;
  unsigned chain_size = 0;
  const gnutls_datum_t cert_data = datum_of(*cert_pem);
  int rv = gnutls_x509_crt_list_import2(&chain, &chain_size, &cert_data, GNUTLS_X509_FMT_PEM, 0);
  if (rv < 0) return credentials_problem(cert_file, "not a PEM certificate", rv);
  // Owns the list from here on, after success too: gnutls_certificate_set_x509_key makes its own
  // copies of the certificates and the key.
  const Chain chain_owner(chain, chain_size);
  gnutls_x509_privkey_t key = nullptr;
  rv = gnutls_x509_privkey_init(&key);
  if (rv < 0) return credentials_error(key_file, rv);
  const std::unique_ptr<gnutls_x509_privkey_int, decltype(&gnutls_x509_privkey_deinit)> key_owner(
      key, &gnutls_x509_privkey_deinit);
  const gnutls_datum_t key_data = datum_of(*key_pem);
  rv = gnutls_x509_privkey_import2(key, &key_data, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rv < 0) return credentials_problem(key_file, "not a PEM private key", rv);

  // Owned before the allocation, so a later error return frees the credentials through the
  // destructor.
  std::shared_ptr<ServerCredentials> out(new ServerCredentials());
  rv = gnutls_certificate_allocate_credentials(&out->cred_);
  if (rv < 0) return credentials_error(cert_file, rv);
  rv = gnutls_certificate_set_x509_key(out->cred_, chain, static_cast<int>(chain_size), key);
  // Both files parsed, so neither is wrong by itself; the message has to name the two together.
  if (rv == GNUTLS_E_CERTIFICATE_KEY_MISMATCH) {
    return std::unexpected(
        LinkError{LinkErrorCode::kCredentials,
                  key_file + ": not the key of the certificate in " + cert_file});
  }
  if (rv < 0) return credentials_error(cert_file + ", " + key_file, rv);
  return out;
}

ServerCredentials::~ServerCredentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

// An empty ca_file selects the system's trust store; otherwise only the certificates in that file
// are trusted.
LinkResult<std::shared_ptr<ClientTrust>> ClientTrust::load(const std::string& ca_file) {
  std::shared_ptr<ClientTrust> out(new ClientTrust());
  int rv = gnutls_certificate_allocate_credentials(&out->cred_);
  if (rv < 0) return credentials_error(ca_file, rv);
  if (ca_file.empty()) {
    rv = gnutls_certificate_set_x509_system_trust(out->cred_);
    if (rv < 0) return credentials_error("system trust store", rv);
    return out;
  }
  rv = gnutls_certificate_set_x509_trust_file(out->cred_, ca_file.c_str(), GNUTLS_X509_FMT_PEM);
  if (rv < 0) return credentials_error(ca_file, rv);
  // The call returns how many certificates it loaded. Zero is no error to GnuTLS, but no relay
  // could ever verify against such a trust, so it fails here, where the file can be named.
  if (rv == 0) {
    return std::unexpected(LinkError{LinkErrorCode::kCredentials, ca_file + ": no certificate"});
  }
  return out;
}

ClientTrust::~ClientTrust() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

// Sends nothing yet: it only prepares the session, and the first bytes go out in handshake.
LinkResult<std::unique_ptr<TlsLink>> TlsLink::client(asio::ip::tcp::socket socket,
                                                     std::shared_ptr<const ClientTrust> trust,
                                                     const std::string& host) {
  std::unique_ptr<TlsLink> link(new TlsLink(std::move(socket)));
  link->is_client_ = true;
  if (auto ok = link->setup(trust->get(), GNUTLS_CLIENT); !ok) return std::unexpected(ok.error());
  // GnuTLS stored just the pointer in setup; this reference keeps the trust alive as long as the
  // link.
  link->credentials_ = std::move(trust);
  if (!is_ip_literal(host)) {
    int rv = gnutls_server_name_set(link->session_, GNUTLS_NAME_DNS, host.data(), host.size());
    if (rv < 0) return tls_error(rv);
  }
  // Verified during the handshake: the chain against the trust, and that it names `host`.
  // GnuTLS keeps the pointer, so the name lives as long as the session.
  link->host_ = host;
  gnutls_session_set_verify_cert(link->session_, link->host_.c_str(), 0);
  return link;
}

LinkResult<std::unique_ptr<TlsLink>> TlsLink::server(
    asio::ip::tcp::socket socket, std::shared_ptr<const ServerCredentials> credentials) {
  std::unique_ptr<TlsLink> link(new TlsLink(std::move(socket)));
  if (auto ok = link->setup(credentials->get(), GNUTLS_SERVER); !ok) {
    return std::unexpected(ok.error());
  }
  link->credentials_ = std::move(credentials);
  // The hook casts this pointer back to a TlsLink, so it must be set before the handshake starts.
  // Moving the unique_ptr later is fine, because the link itself stays at its address.
  gnutls_session_set_ptr(link->session_, link.get());
  gnutls_handshake_set_hook_function(link->session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                     on_hello_received);
  gnutls_handshake_set_post_client_hello_function(link->session_, on_client_hello);
  return link;
}

// Runs before GnuTLS processes the hello. A negative result ends the handshake with that error,
// for which handshake_error then sends the alert.
int TlsLink::on_hello_received(gnutls_session_t session, unsigned, unsigned, unsigned incoming,
                               const gnutls_datum_t* message) {
  if (incoming == 0) return 0;
  // Set before the version check, so it tells that a hello arrived, not that it was accepted.
  static_cast<TlsLink*>(gnutls_session_get_ptr(session))->hello_seen_ = true;
  // GnuTLS would refuse a hello without TLS 1.3 as having no cipher suite in common
  // (handshake_failure); the peer should read that the version is what it lacks.
  if (!offers_tls13({message->data, message->size})) return GNUTLS_E_UNSUPPORTED_VERSION_PACKET;
  return 0;
}

// Runs once the hello has been parsed, when the protocol is already selected if there was a match.
int TlsLink::on_client_hello(gnutls_session_t session) {
  // GnuTLS refuses a hello whose protocols lack ours, but would serve one that names none.
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) < 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

// `cred` is only borrowed: the factories store the owning pointer right after this succeeds. On
// failure the half-built session is freed with the link.
LinkResult<void> TlsLink::setup(gnutls_certificate_credentials_t cred, unsigned flags) {
  std::error_code ec;
  // On a blocking socket GnuTLS would hold up the executor's thread instead of returning
  // GNUTLS_E_AGAIN.
  socket_.non_blocking(true, ec);
  if (ec) return std::unexpected(LinkError{LinkErrorCode::kClosed, ec.message()});
  // Small frames then leave at once instead of being held back to be merged. A failure here is
  // ignored, as it costs only delay.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  int rv = gnutls_init(&session_, flags | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS);
  if (rv < 0) {
    // Keeps the destructor from freeing a session that was never set up.
    session_ = nullptr;
    return tls_error(rv);
  }
  if ((rv = gnutls_priority_set_direct(session_, kPriority, nullptr)) < 0) return tls_error(rv);
  if ((rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred)) < 0) {
    return tls_error(rv);
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kRelayAlpn.data())),
                      static_cast<unsigned>(kRelayAlpn.size())};
  if ((rv = gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0) {
    return tls_error(rv);
  }
  gnutls_transport_set_int(session_, socket_.native_handle());
  // Replaces sending only; GnuTLS still receives from the descriptor by its own means.
  gnutls_transport_set_vec_push_function(session_, push_no_signal);
  // A handshake never waits in GnuTLS itself; the time limit is the caller's.
  gnutls_handshake_set_timeout(session_, 0);
  return {};
}

// Sends no TLS close message; a peer gets one only if close ran earlier.
TlsLink::~TlsLink() {
  std::error_code ec;
  socket_.close(ec);
  if (session_ != nullptr) gnutls_deinit(session_);
}

// Yields false when the wait failed or the socket was closed meanwhile. Callers must then stop, so
// that GnuTLS is not called on a closed descriptor.
asio::awaitable<bool> TlsLink::wait(bool write) {
  std::error_code ec;
  co_await socket_.async_wait(write ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && socket_.is_open();
}

asio::awaitable<LinkResult<void>> TlsLink::handshake() {
  for (;;) {
    if (!socket_.is_open()) co_return std::unexpected(LinkError{LinkErrorCode::kClosed, {}});
    int rv = gnutls_handshake(session_);
    if (rv == GNUTLS_E_SUCCESS) break;
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      // A direction of 1 means GnuTLS stopped while sending, 0 while receiving. Waiting for the
      // wrong one could stall the handshake.
      if (!co_await wait(gnutls_record_get_direction(session_) == 1)) {
        co_return std::unexpected(LinkError{LinkErrorCode::kClosed, {}});
      }
      continue;
    }
    // A non-fatal result, such as a warning alert, leaves the session usable, so the handshake is
    // simply resumed.
    if (gnutls_error_is_fatal(rv) == 0) continue;
    co_return std::unexpected(handshake_error(rv));
  }
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session_, &selected) < 0 ||
      std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != kRelayAlpn) {
    co_return std::unexpected(
        LinkError{LinkErrorCode::kTls, "the peer does not speak the relay protocol"});
  }
  co_return LinkResult<void>{};
}

// Call it right after the failed handshake, since it reads the last alert and the verification
// status from the session. The server answers with an alert; the client turns the failure into a
// reason a user can act on.
LinkError TlsLink::handshake_error(int rv) {
  if (!is_client_) {
    // Best effort, and only for what has an alert (not for a connection already gone).
    gnutls_alert_send_appropriate(session_, rv);
    return LinkError{LinkErrorCode::kTls, gnutls_strerror(rv)};
  }
  // The peer hung up without an alert, which the client reports as a refusal and not as a TLS
  // fault.
  if (rv == GNUTLS_E_PULL_ERROR || rv == GNUTLS_E_PREMATURE_TERMINATION) {
    return LinkError{LinkErrorCode::kRefused, "closed before the TLS handshake"};
  }
  if (rv == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    return LinkError{LinkErrorCode::kTls, std::string("the relay sent the alert: ") +
                                              gnutls_alert_get_name(gnutls_alert_get(session_))};
  }
  if (rv != GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    return LinkError{LinkErrorCode::kTls, gnutls_strerror(rv)};
  }
  gnutls_datum_t text{};
  const unsigned status = gnutls_session_get_verify_cert_status(session_);
  std::string reason = "certificate does not verify";
  // On success GnuTLS allocates the text, which is freed here; if printing fails, the general
  // reason stands alone.
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
    reason += std::string(": ") + reinterpret_cast<const char*>(text.data);
    gnutls_free(text.data);
  }
  return LinkError{LinkErrorCode::kTls, reason};
}

// Needs a finished handshake. Both ends derive the same bytes from the session's secrets, and that
// is what ties a signed answer to this one connection.
LinkResult<Binding> TlsLink::channel_binding() const {
  gnutls_datum_t cb{};
  int rv = gnutls_session_channel_binding(session_, GNUTLS_CB_TLS_EXPORTER, &cb);
  if (rv < 0) return tls_error(rv);
  Binding out{};
  // `out` has a fixed size, so the copy below is right only when the sizes are equal. GnuTLS
  // allocated cb.data, and both paths free it.
  if (cb.size != out.size()) {
    gnutls_free(cb.data);
    return std::unexpected(LinkError{LinkErrorCode::kTls, "unexpected channel binding size"});
  }
  std::copy(cb.data, cb.data + cb.size, out.begin());
  gnutls_free(cb.data);
  return out;
}

// Returns at least one byte or an error, and may return fewer than asked for.
asio::awaitable<LinkResult<std::size_t>> TlsLink::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    if (!socket_.is_open()) co_return std::unexpected(LinkError{LinkErrorCode::kClosed, {}});
    // Tried before any wait: GnuTLS may still hold decrypted bytes from an earlier record, and the
    // socket would not become readable for those.
    ssize_t n = gnutls_record_recv(session_, out.data(), out.size());
    if (n > 0) co_return static_cast<std::size_t>(n);
    // Zero is the peer's orderly TLS close, the other a connection cut without one; callers see
    // kClosed for both.
    if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) {
      co_return std::unexpected(LinkError{LinkErrorCode::kClosed, {}});
    }
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      if (!co_await wait(false)) co_return std::unexpected(LinkError{LinkErrorCode::kClosed, {}});
      continue;
    }
    if (gnutls_error_is_fatal(static_cast<int>(n)) == 0) continue;
    co_return tls_error(static_cast<int>(n));
  }
}

// An empty span succeeds without touching the socket. After an error the front of `out` may
// already be filled.
asio::awaitable<LinkResult<void>> TlsLink::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = co_await read_some(out);
    if (!n) co_return std::unexpected(n.error());
    out = out.subspan(*n);
  }
  co_return LinkResult<void>{};
}

// The bytes must stay in place until this completes, and callers must not overlap two writes: this
// one can be suspended with a record half sent, which the next send call has to finish.
asio::awaitable<LinkResult<void>> TlsLink::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (!socket_.is_open()) co_return std::unexpected(LinkError{LinkErrorCode::kClosed, {}});
    ssize_t n = gnutls_record_send(session_, data.data(), data.size());
    if (n > 0) {
      // One call sends at most one record. With the usual limit of 16384 bytes, 40000 bytes go out
      // as 16384, 16384 and 7232.
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      // GnuTLS keeps the record it began; the retry passes the same bytes.
      if (!co_await wait(true)) co_return std::unexpected(LinkError{LinkErrorCode::kClosed, {}});
      continue;
    }
    co_return tls_error(static_cast<int>(n));
  }
  co_return LinkResult<void>{};
}

// A second call does nothing. The session itself stays until the destructor, so coroutines still
// suspended on this link can resume and find the socket closed.
void TlsLink::close() {
  if (!socket_.is_open()) return;
  // Best effort: a peer that reads sees a clean end; nothing waits for it.
  gnutls_bye(session_, GNUTLS_SHUT_WR);
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  // Closing cancels pending waits, so a suspended read or write ends with kClosed.
  socket_.close(ec);
}

}  // namespace zor::relay
