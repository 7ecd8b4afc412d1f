// A zor-relay process on loopback for the benchmark, with a CA and certificate made for it; the
// program stops when this goes. And a client of the link library's pieces, linked to it.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zor/relay/frame_reader.h"
#include "zor/relay/tls_link.h"
#include "zor/testkit/relay_process.h"
#include "zor/testkit/temp_dir.h"
#include "zor/testkit/test_pki.h"

namespace zor::bench {

class BenchRelay {
 public:
  // `extra` options after the listen address and credentials. Stops the benchmark when the
  // relay cannot be started.
  explicit BenchRelay(const std::vector<std::string>& extra = {});
  const std::string& url() const { return url_; }
  const std::string& ca_file() const { return pki_.ca_file; }
  std::uint16_t port() const { return process_->port(); }
  pid_t pid() const { return process_->pid(); }

 private:
  testkit::TempDir dir_;
  testkit::TestPki pki_;
  std::unique_ptr<testkit::RelayProcess> process_;
  std::string url_;
};

struct BenchClient {
  std::unique_ptr<relay::TlsLink> link;
  std::unique_ptr<relay::FrameReader> reader;
  relay::Key key;
};

// A client linked to the relay on `port` (TLS, its answer, the Welcome) with the key of `secret`,
// from the loopback address `source` (the relay shares its slots by source address: figures of
// many clients spread them over 127.0.0.2 and up).
asio::awaitable<relay::LinkResult<BenchClient>> link_client(
    std::uint16_t port, std::shared_ptr<const relay::ClientTrust> trust,
    std::array<std::uint8_t, 32> secret, std::string source = "127.0.0.1");

// The relay's resident size, from /proc.
std::size_t resident_kib_of(pid_t pid);

}  // namespace zor::bench
