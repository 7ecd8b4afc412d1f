// One relay link's TLS 1.3 session over a TCP socket (GnuTLS on the non-blocking descriptor,
// Asio only to wait for readiness), with the ALPN "zor-core/relay/0" required on both sides.
//
//   auto trust = ClientTrust::load("");                      // the system's trust store
//   auto link = TlsLink::client(std::move(socket), **trust, "relay.example");
//   if (auto ok = co_await (*link)->handshake(); !ok) ...    // certificate and host verified
//   co_await (*link)->write_all(bytes);
//
// The client always verifies the relay's certificate chain and that it names the host it asked
// for; there is no way to turn that off. The server ends a handshake it refuses (no common ALPN,
// none offered, no TLS 1.3) with the fatal alert that says why.
//
// Threads: a link belongs to the executor of its socket; one reader and one writer may be
// suspended at once (GnuTLS allows a send and a receive to overlap). The awaitables honour
// per-operation cancellation (a cancelled wait completes with kClosed).
#pragma once

#include <gnutls/gnutls.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zor/relay/auth.h"
#include "zor/relay/link_error.h"

namespace zor::relay {

inline constexpr std::string_view kRelayAlpn = "zor-core/relay/0";

// The relay's certificate chain and key (PEM files), shared by all its links.
class ServerCredentials {
 public:
  // Errors: kCredentials naming the file and what is wrong with it: missing, empty, unreadable,
  // not a PEM certificate or key (with GnuTLS's reason), or a key that is not the certificate's.
  static LinkResult<std::shared_ptr<ServerCredentials>> load(const std::string& cert_file,
                                                             const std::string& key_file);
  ~ServerCredentials();
  ServerCredentials(const ServerCredentials&) = delete;
  ServerCredentials& operator=(const ServerCredentials&) = delete;
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  ServerCredentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// What a client trusts: the system's trust store (empty file name) or one CA file (PEM).
class ClientTrust {
 public:
  // Errors: kCredentials naming the file and GnuTLS's reason (also for a file without any
  // certificate).
  static LinkResult<std::shared_ptr<ClientTrust>> load(const std::string& ca_file);
  ~ClientTrust();
  ClientTrust(const ClientTrust&) = delete;
  ClientTrust& operator=(const ClientTrust&) = delete;
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  ClientTrust() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

class TlsLink {
 public:
  // `host` is verified against the certificate; for a DNS name it is also sent as SNI.
  static LinkResult<std::unique_ptr<TlsLink>> client(asio::ip::tcp::socket socket,
                                                     std::shared_ptr<const ClientTrust> trust,
                                                     const std::string& host);
  static LinkResult<std::unique_ptr<TlsLink>> server(
      asio::ip::tcp::socket socket, std::shared_ptr<const ServerCredentials> credentials);
  ~TlsLink();
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  // Errors: kTls (GnuTLS's reason, a certificate that does not verify, no common ALPN, the
  // peer's alert), kClosed; for a client, kRefused when the server closed before the handshake
  // was done (a relay refuses that way when it is full).
  asio::awaitable<LinkResult<void>> handshake();
  // Server: whether the client's ClientHello has arrived.
  bool hello_seen() const { return hello_seen_; }
  // The RFC 9266 tls-exporter value of this session; after the handshake.
  LinkResult<Binding> channel_binding() const;

  // Fills `out` completely. Errors: kClosed (the peer closed, or a cancelled wait), kTls.
  asio::awaitable<LinkResult<void>> read_exact(std::span<std::uint8_t> out);
  // Some bytes, at most `out.size()`: the count. Errors as read_exact.
  asio::awaitable<LinkResult<std::size_t>> read_some(std::span<std::uint8_t> out);
  asio::awaitable<LinkResult<void>> write_all(std::span<const std::uint8_t> data);

  // Sends close_notify if the socket takes it at once, then closes the socket; pending waits
  // complete with kClosed. Idempotent.
  void close();
  bool is_open() const { return socket_.is_open(); }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  explicit TlsLink(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  LinkResult<void> setup(gnutls_certificate_credentials_t cred, unsigned flags);
  asio::awaitable<bool> wait(bool write);
  static int on_hello_received(gnutls_session_t session, unsigned type, unsigned when,
                               unsigned incoming, const gnutls_datum_t* message);
  static int on_client_hello(gnutls_session_t session);
  LinkError handshake_error(int rv);

  asio::ip::tcp::socket socket_;
  gnutls_session_t session_ = nullptr;
  std::shared_ptr<const void> credentials_;
  std::string host_;
  bool is_client_ = false;
  bool hello_seen_ = false;
};

}  // namespace zor::relay
