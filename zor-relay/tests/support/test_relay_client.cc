/*
 * Builds a relay client in stages. connect_tcp makes the socket, open() puts a TLS session on it,
 * and then connect_tls() stops after the TLS handshake while connect() goes on through
 * client_handshake with an answer that may be spoiled. Afterwards next() and send() carry frames
 * over the same link, and next() reads with the reader_ that client_handshake was given, so it
 * continues from where the handshake left off.
 */
#include "support/test_relay_client.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zor/relay/client_handshake.h"

namespace zor::relay::testing {

std::array<std::uint8_t, 32> secret_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> out;
  out.fill(fill);
  return out;
}

asio::awaitable<std::expected<asio::ip::tcp::socket, std::error_code>> connect_tcp(
    std::uint16_t port, std::string source) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  const auto from = asio::ip::make_address(source, ec);
  if (ec) co_return std::unexpected(ec);
  const auto relay = from.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                  : asio::ip::address(asio::ip::address_v4::loopback());
  socket.open(from.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
  // Port 0 fixes the address and leaves the local port to the system. Each later step runs only
  // while ec is clear, so the first error is the one returned.
  if (!ec) socket.bind({from, 0}, ec);
  if (!ec) {
    co_await socket.async_connect({relay, port}, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return std::unexpected(ec);
  co_return socket;
}

asio::awaitable<LinkResult<std::unique_ptr<TestRelayClient>>> TestRelayClient::open(
    std::uint16_t port, const std::string& ca_file, const std::string& host, std::string source) {
  auto socket = co_await connect_tcp(port, std::move(source));
  // Every failure of connect_tcp, an unreadable source address included, becomes kClosed; only the
  // message tells them apart.
  if (!socket)
    co_return std::unexpected(LinkError{LinkErrorCode::kClosed, socket.error().message()});
  auto trust = ClientTrust::load(ca_file);
  if (!trust) co_return std::unexpected(trust.error());
  auto link = TlsLink::client(std::move(*socket), *trust, host);
  if (!link) co_return std::unexpected(link.error());
  std::unique_ptr<TestRelayClient> out(new TestRelayClient());
  out->link_ = std::move(*link);
  co_return out;
}

asio::awaitable<LinkResult<std::unique_ptr<TestRelayClient>>> TestRelayClient::connect_tls(
    std::uint16_t port, std::string ca_file, std::string host, std::string source) {
  auto out = co_await open(port, ca_file, host, std::move(source));
  if (!out) co_return out;
  if (auto ok = co_await (*out)->link_->handshake(); !ok) co_return std::unexpected(ok.error());
  co_return out;
}

asio::awaitable<LinkResult<std::unique_ptr<TestRelayClient>>> TestRelayClient::connect(
    std::uint16_t port, std::string ca_file, std::string host, std::array<std::uint8_t, 32> secret,
    Answer answer, std::string source) {
  auto out = co_await open(port, ca_file, host, std::move(source));
  if (!out) co_return out;
  auto honest = honest_answer(secret);
  auto* self = out->get();
  auto answerer = [&](const Challenge& challenge, const Binding& binding) {
    // The honest answer is always made first, and each case then changes only what it needs.
    ClientAnswer given = honest(challenge, binding);
    switch (answer.kind) {
      case Answer::Kind::kHonest:
        break;
      case Answer::Kind::kOtherKey:
        // The signature is still the one made with the secret, so it does not belong to a
        // different claimed key.
        given.key = answer.key;
        break;
      case Answer::Kind::kFlippedSignature:
        // Flips the lowest bit of the first byte, 0x40 to 0x41 for example, and leaves the key
        // honest.
        given.signature[0] ^= 1;
        break;
      case Answer::Kind::kGiven:
        given = ClientAnswer{answer.key, answer.signature};
        break;
    }
    // Stored after the change, so key() and signature() give what was sent, not what the secret
    // would have given.
    self->key_ = given.key;
    self->signature_ = given.signature;
    return given;
  };
  if (auto ok = co_await client_handshake(*self->link_, self->reader_, answerer); !ok) {
    co_return std::unexpected(ok.error());
  }
  co_return out;
}

asio::awaitable<LinkResult<ReceivedFrame>> TestRelayClient::next() {
  auto frame = co_await reader_.next(*link_);
  if (!frame) co_return std::unexpected(frame.error());
  // Copied into vectors of its own, so the result does not depend on the reader once next() is
  // called again.
  co_return ReceivedFrame{frame->type,
                          {frame->key.begin(), frame->key.end()},
                          {frame->body.begin(), frame->body.end()}};
}

asio::awaitable<LinkResult<void>> TestRelayClient::send(FrameType type,
                                                        std::span<const std::uint8_t> key,
                                                        std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  append_frame(out, type, key, body);
  co_return co_await link_->write_all(out);
}

asio::awaitable<LinkResult<void>> TestRelayClient::send_raw(std::span<const std::uint8_t> bytes) {
  // No header is added, so the bytes may be a partial or malformed frame.
  co_return co_await link_->write_all(bytes);
}

}  // namespace zor::relay::testing
