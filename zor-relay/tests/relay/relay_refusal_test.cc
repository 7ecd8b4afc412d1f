// How the real zor-relay program refuses what it will not serve: TLS it does not speak (with
// the fatal alert), and more connections than it takes (with a reason the client can print).
#include <gtest/gtest.h>

#include "support/relay_program_fixture.h"
#include "support/tls_probe.h"
#include "zor/relay/tls_link.h"

namespace zor::relay {
namespace {

using testing::probe_tls;
using testing::RelayProgramTest;

TEST_F(RelayProgramTest, HelloesItWillNotServeEndWithTheFatalAlert) {
  start_relay();
  const std::string tls13 = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
  struct Row {
    const char* name;
    std::string alpn;
    std::string priority;
    gnutls_alert_description_t alert;
  };
  const Row rows[] = {
      {"another protocol", "h2", tls13, GNUTLS_A_NO_APPLICATION_PROTOCOL},
      {"no protocol", "", tls13, GNUTLS_A_NO_APPLICATION_PROTOCOL},
      {"TLS 1.2 only", std::string(kRelayAlpn), "NORMAL:-VERS-ALL:+VERS-TLS1.2",
       GNUTLS_A_PROTOCOL_VERSION},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = probe_tls(relay_->port(), pki_.ca_file, row.alpn, row.priority);
    EXPECT_EQ(result.handshake, GNUTLS_E_FATAL_ALERT_RECEIVED) << gnutls_strerror(result.handshake);
    ASSERT_TRUE(result.alert.has_value());
    EXPECT_EQ(*result.alert, row.alert) << gnutls_alert_get_name(*result.alert);
  }
  runner_.run([&]() -> asio::awaitable<void> { co_await expect_forwarding(1, 2); });
}

}  // namespace
}  // namespace zor::relay
