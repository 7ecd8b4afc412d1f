// A certificate authority and a server certificate made for one test, as PEM files: what a
// private relay would be given, made in a moment (ECDSA P-256) so tests never ship key files.
//
//   TempDir dir;
//   auto pki = make_test_pki(dir.path(), {"127.0.0.1", "relay.test"});
//   // pki->ca_file for the client, pki->cert_file and pki->key_file for the relay
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace zor::testkit {

struct TestPki {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// The certificate names each of `names`: an IP address as an IP entry, anything else as a DNS
// name. Files are "<prefix>ca.pem", "<prefix>cert.pem", "<prefix>key.pem" in `dir`.
std::expected<TestPki, std::string> make_test_pki(const std::filesystem::path& dir,
                                                  const std::vector<std::string>& names,
                                                  const std::string& prefix = "");

}  // namespace zor::testkit
