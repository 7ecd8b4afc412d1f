#include "support/test_relay_client.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zor::relay::testing {

std::array<std::uint8_t, 32> secret_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> out;
  out.fill(fill);
  return out;
}

asio::awaitable<LinkResult<std::unique_ptr<TestRelayClient>>> TestRelayClient::connect_tls(
    std::uint16_t port, std::string ca_file, std::string host) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  std::error_code ec;
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(LinkError{LinkErrorCode::kClosed, ec.message()});
  auto trust = ClientTrust::load(ca_file);
  if (!trust) co_return std::unexpected(trust.error());
  auto link = TlsLink::client(std::move(socket), *trust, host);
  if (!link) co_return std::unexpected(link.error());
  if (auto ok = co_await (*link)->handshake(); !ok) co_return std::unexpected(ok.error());
  std::unique_ptr<TestRelayClient> out(new TestRelayClient());
  out->link_ = std::move(*link);
  co_return out;
}

asio::awaitable<LinkResult<std::unique_ptr<TestRelayClient>>> TestRelayClient::connect(
    std::uint16_t port, std::string ca_file, std::string host, std::array<std::uint8_t, 32> secret,
    Answer answer) {
  auto client = co_await connect_tls(port, std::move(ca_file), std::move(host));
  if (!client) co_return client;
  auto& self = **client;
  auto challenge_frame = co_await self.next();
  if (!challenge_frame) co_return std::unexpected(challenge_frame.error());
  if (challenge_frame->type != FrameType::kChallenge) {
    co_return std::unexpected(LinkError{LinkErrorCode::kUnexpectedFrame, {}});
  }
  Challenge challenge;
  std::copy(challenge_frame->body.begin(), challenge_frame->body.end(), challenge.begin());
  auto binding = self.link_->channel_binding();
  if (!binding) co_return std::unexpected(binding.error());
  self.key_ = public_key_of(secret);
  self.signature_ = sign_answer(secret, challenge, *binding);
  switch (answer.kind) {
    case Answer::Kind::kHonest:
      break;
    case Answer::Kind::kOtherKey:
      self.key_ = answer.key;
      break;
    case Answer::Kind::kFlippedSignature:
      self.signature_[0] ^= 1;
      break;
    case Answer::Kind::kGiven:
      self.key_ = answer.key;
      self.signature_ = answer.signature;
      break;
  }
  if (auto ok = co_await self.send(FrameType::kAnswer, self.key_, self.signature_); !ok) {
    co_return std::unexpected(ok.error());
  }
  auto welcome = co_await self.next();
  if (!welcome) co_return std::unexpected(welcome.error());
  if (welcome->type != FrameType::kWelcome) {
    co_return std::unexpected(LinkError{LinkErrorCode::kUnexpectedFrame, {}});
  }
  co_return client;
}

asio::awaitable<LinkResult<ReceivedFrame>> TestRelayClient::next() {
  auto frame = co_await reader_.next(*link_);
  if (!frame) co_return std::unexpected(frame.error());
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
  co_return co_await link_->write_all(bytes);
}

}  // namespace zor::relay::testing
