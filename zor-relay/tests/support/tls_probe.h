// A plain TLS client for the relay's refusals: it offers what a relay client never would (another
// ALPN, none, only TLS 1.2) and reports how the handshake ended. Blocking, bounded by a socket
// time-out.
//
//   auto result = probe_tls(port, ca_file, "h2", "NORMAL:-VERS-ALL:+VERS-TLS1.3");
//   // result.handshake == GNUTLS_E_FATAL_ALERT_RECEIVED, result.alert == no_application_protocol
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zor::relay::testing {

struct ProbeResult {
  // What gnutls_handshake returned last (0 when it completed).
  int handshake = 0;
  // The fatal alert the relay sent, when it sent one.
  std::optional<gnutls_alert_description_t> alert;
};

// `alpn` empty: the ClientHello carries no ALPN extension. `priority` in GnuTLS's syntax.
ProbeResult probe_tls(std::uint16_t port, const std::string& ca_file, const std::string& alpn,
                      const std::string& priority);

}  // namespace zor::relay::testing
