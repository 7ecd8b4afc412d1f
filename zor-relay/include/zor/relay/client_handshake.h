// The client's side of opening a relay link, after TCP: the TLS handshake, the relay's challenge,
// the answer, and the relay's Welcome. Endpoints, the relay's tests and the benchmark all open
// their links with it.
//
//   auto link = TlsLink::client(std::move(socket), trust, url.host);
//   FrameReader reader(Sender::kRelay);
//   auto ok = co_await client_handshake(**link, reader, honest_answer(secret));
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <span>

#include "zor/relay/auth.h"
#include "zor/relay/frame_reader.h"
#include "zor/relay/tls_link.h"

namespace zor::relay {

struct ClientAnswer {
  Key key;
  Signature signature;
};
// Makes the answer to a challenge on a session with this channel binding.
using Answerer = std::function<ClientAnswer(const Challenge&, const Binding&)>;

// What a client holding `secret` (its 32-byte Ed25519 seed) answers. The seed is not copied: it
// must outlive the handshake.
Answerer honest_answer(std::span<const std::uint8_t, 32> secret);

// Errors: TlsLink::handshake's; kUnexpectedFrame when the relay sends something else where the
// challenge or the Welcome belongs; kRefused when it closes the link instead of welcoming the
// client (it refused the answer, or it is full); the link's read and write errors.
asio::awaitable<LinkResult<void>> client_handshake(TlsLink& link, FrameReader& reader,
                                                   Answerer answer);

}  // namespace zor::relay
