// A relay client for the relay's own tests, made of the link library's pieces, that can also
// answer the challenge wrongly on purpose.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zor/relay/auth.h"
#include "zor/relay/frame_reader.h"
#include "zor/relay/tls_link.h"

namespace zor::relay::testing {

// How the client answers the challenge.
struct Answer {
  enum class Kind { kHonest, kOtherKey, kFlippedSignature, kGiven };
  Kind kind = Kind::kHonest;
  // kOtherKey: the key it claims; kGiven: the key and signature it sends unchanged.
  Key key{};
  Signature signature{};
};

struct ReceivedFrame {
  FrameType type;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> body;
};

class TestRelayClient {
 public:
  // TCP, TLS (verified with `ca_file` for `host`) and the challenge, answered as `answer` says;
  // done when the relay welcomed it.
  // `source` is the local address it connects from (attackers use 127.0.0.2 and up), to the
  // relay on the loopback address of its family (127.0.0.1 or ::1).
  static asio::awaitable<LinkResult<std::unique_ptr<TestRelayClient>>> connect(
      std::uint16_t port, std::string ca_file, std::string host,
      std::array<std::uint8_t, 32> secret, Answer answer = {}, std::string source = "127.0.0.1");
  // Up to the TLS handshake only, for tests that then misbehave.
  static asio::awaitable<LinkResult<std::unique_ptr<TestRelayClient>>> connect_tls(
      std::uint16_t port, std::string ca_file, std::string host, std::string source = "127.0.0.1");

  asio::awaitable<LinkResult<ReceivedFrame>> next();
  asio::awaitable<LinkResult<void>> send(FrameType type, std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> body);
  asio::awaitable<LinkResult<void>> send_raw(std::span<const std::uint8_t> bytes);

  const Key& key() const { return key_; }
  // The answer it gave (for a replay elsewhere).
  const Signature& signature() const { return signature_; }
  TlsLink& link() { return *link_; }

 private:
  // TCP and the TLS session set up, not yet shaken hands.
  static asio::awaitable<LinkResult<std::unique_ptr<TestRelayClient>>> open(
      std::uint16_t port, const std::string& ca_file, const std::string& host, std::string source);

  std::unique_ptr<TlsLink> link_;
  FrameReader reader_{Sender::kRelay};
  Key key_{};
  Signature signature_{};
};

std::array<std::uint8_t, 32> secret_of(std::uint8_t fill);

// A TCP connection to the relay's port (on the loopback address of `source`'s family) from
// `source`, made and then left silent. Errors: the connect's.
asio::awaitable<std::expected<asio::ip::tcp::socket, std::error_code>> connect_tcp(
    std::uint16_t port, std::string source);

}  // namespace zor::relay::testing
