/*
 * Runs the client's side of setting up a link: the TLS handshake, then a challenge read, an answer
 * written and a welcome read, strictly in that order. The answer comes from a callback that also
 * gets this session's channel binding, so a signature made for one TLS session does not verify in
 * another.
 */
#include "zor/relay/client_handshake.h"

#include <algorithm>
#include <vector>

namespace zor::relay {

// The lambda copies the span, not the 32 bytes, so the secret's storage must outlive the returned
// Answerer.
Answerer honest_answer(std::span<const std::uint8_t, 32> secret) {
  return [secret](const Challenge& challenge, const Binding& binding) {
    return ClientAnswer{public_key_of(secret), sign_answer(secret, challenge, binding)};
  };
}

asio::awaitable<LinkResult<void>> client_handshake(TlsLink& link, FrameReader& reader,
                                                   Answerer answer) {
  if (auto ok = co_await link.handshake(); !ok) co_return ok;
  auto binding = link.channel_binding();
  if (!binding) co_return std::unexpected(binding.error());
  auto challenge_frame = co_await reader.next(link);
  if (!challenge_frame) co_return std::unexpected(challenge_frame.error());
  if (challenge_frame->type != FrameType::kChallenge) {
    co_return std::unexpected(LinkError{LinkErrorCode::kUnexpectedFrame, {}});
  }
  Challenge challenge;
  // The copy fits: decode_header lets a challenge through only at exactly kChallengeSize.
  std::copy(challenge_frame->body.begin(), challenge_frame->body.end(), challenge.begin());
  const ClientAnswer given = answer(challenge, *binding);
  std::vector<std::uint8_t> out;
  append_frame(out, FrameType::kAnswer, given.key, given.signature);
  if (auto ok = co_await link.write_all(out); !ok) co_return ok;
  auto welcome = co_await reader.next(link);
  if (!welcome) {
    co_return std::unexpected(welcome.error().code == LinkErrorCode::kClosed
                                  ? LinkError{LinkErrorCode::kRefused, {}}
                                  : welcome.error());
  }
  if (welcome->type != FrameType::kWelcome) {
    co_return std::unexpected(LinkError{LinkErrorCode::kUnexpectedFrame, {}});
  }
  co_return LinkResult<void>{};
}

}  // namespace zor::relay
