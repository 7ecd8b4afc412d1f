// Shared pieces of the QUIC tests: loopback endpoints, and a UDP relay that
// can re-route or swallow the packets between two endpoints.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zor/quic/endpoint/address_text.h"
#include "zor/quic/endpoint/endpoint.h"
#include "zor/testkit/co_assert.h"
#include "zor/testkit/io_runner.h"

namespace zor::quic::testing {

using namespace std::chrono_literals;
using asio::ip::udp;

using testkit::IoRunner;

SecretKeyBytes test_secret(std::uint8_t fill);
PublicKeyBytes public_key_of(const SecretKeyBytes& secret);

inline const udp::endpoint kLoopback4{asio::ip::address_v4::loopback(), 0};
inline const udp::endpoint kLoopback6{asio::ip::address_v6::loopback(), 0};

// Binds on 127.0.0.1 with a system-chosen port; fails the test when it cannot.
std::shared_ptr<Endpoint> bind_loopback(asio::any_io_executor executor, std::uint8_t seed,
                                        std::vector<std::string> alpns,
                                        const TransportConfig& config = {});

PeerAddress address_of(const Endpoint& endpoint);

std::span<const std::uint8_t> as_bytes(std::string_view text);
std::string as_text(const std::vector<std::uint8_t>& bytes);

asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Waits (in steps of 10 ms, at most `limit`) until `done()` holds; returns whether it did.
asio::awaitable<bool> eventually(std::function<asio::awaitable<bool>()> done,
                                 std::chrono::milliseconds limit = 10s);

// Forwards datagrams between one client address and a target: from the client to the target,
// from the target back to the client; everything else is dropped. The target can be changed,
// and all forwarding can be switched off.
class UdpRelay {
 public:
  UdpRelay(asio::any_io_executor executor, udp::endpoint client, udp::endpoint target);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  udp::endpoint address() const { return address_; }
  void set_target(udp::endpoint target);
  void set_dropping(bool dropping);
  std::uint64_t forwarded() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  udp::endpoint address_;
};

}  // namespace zor::quic::testing
