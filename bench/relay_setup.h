// A zor-relay process on loopback for the benchmark, with a CA and certificate made for it; the
// program stops when this goes.
#pragma once

#include <memory>
#include <string>

#include "zor/testkit/relay_process.h"
#include "zor/testkit/temp_dir.h"
#include "zor/testkit/test_pki.h"

namespace zor::bench {

class BenchRelay {
 public:
  // Stops the benchmark when the relay cannot be started.
  BenchRelay();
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

}  // namespace zor::bench
