#include "relay_setup.h"

#include "bench_util.h"

namespace zor::bench {

BenchRelay::BenchRelay() {
  auto pki = testkit::make_test_pki(dir_.path(), {"127.0.0.1"});
  if (!pki) fail("relay certificate", pki.error());
  pki_ = *pki;
  auto process = testkit::RelayProcess::start(
      ZOR_RELAY_PROGRAM,
      {"--listen", "127.0.0.1:0", "--cert", pki_.cert_file, "--key", pki_.key_file});
  if (!process) fail("relay", process.error());
  process_ = std::move(*process);
  url_ = "https://127.0.0.1:" + std::to_string(process_->port());
}

}  // namespace zor::bench
