// A service tied to an endpoint that finds where other endpoints can be reached (for example by
// asking the local network) and publishes this endpoint's own addresses while it lives.
//
//   endpoint->set_address_lookup(service);             // once, before the endpoint is shared
//   co_await endpoint->connect({peer_key, {}}, alpn);  // no address: the service is asked
//
// The endpoint asks it only when a connect names no address that a bound socket can use, and
// closes it when the endpoint closes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <vector>

#include "zor/quic/key.h"

namespace zor::quic {

class AddressLookup {
 public:
  virtual ~AddressLookup() = default;

  // Addresses found for `key`; none when nothing answered in the service's own bounded time.
  // Must honour the awaiting coroutine's cancellation, completing with none (not an exception).
  // Any thread.
  virtual asio::awaitable<std::vector<asio::ip::udp::endpoint>> lookup(PublicKeyBytes key) = 0;

  // The endpoint closed: withdraw what was published and stop. Called from the thread that
  // closed or released the endpoint, possibly more than once.
  virtual void close() = 0;
};

}  // namespace zor::quic
