// When a connect asks the endpoint's address lookup, and what it does with the answer; a scripted
// lookup stands in for the local network, over loopback.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include "support/loopback_endpoint.h"
#include "zor/net/endpoint.h"
#include "zor/quic/endpoint/address_lookup.h"

namespace zor::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using testing::bind_test_endpoint;
using testing::IoRunner;
using testing::test_node_key;

// A count of zero in asked proves the endpoint never called the lookup, because the increment
// comes before any suspension. asked_for keeps just the latest key, so it describes the last call
// when a test connects more than once.
class ScriptedLookup : public quic::AddressLookup {
 public:
  std::vector<udp::endpoint> answer;
  bool hang = false;
  std::atomic<int> asked{0};
  std::atomic<int> closed{0};
  std::atomic<bool> saw_cancel{false};
  quic::PublicKeyBytes asked_for{};

  asio::awaitable<std::vector<udp::endpoint>> lookup(quic::PublicKeyBytes key) override {
    ++asked;
    asked_for = key;
    if (hang) {
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      // With an expiry at the clock's maximum the wait ends by cancellation alone. redirect_error
      // puts the abort into ec instead of throwing, which lets the next line record it. No further
      // co_await may follow here, since by default it would throw in a cancelled coroutine.
      asio::steady_timer never(executor, asio::steady_timer::time_point::max());
      std::error_code ec;
      co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      saw_cancel = ec == asio::error::operation_aborted;
      co_return std::vector<udp::endpoint>{};
    }
    co_return answer;
  }

  void close() override { ++closed; }
};

class AddressLookupHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_ =
        bind_test_endpoint(runner_.executor(), test_node_key(1), {std::string(kNetProtocol)});
    // The dialer offers no protocol because it takes no connections in these tests. Its key
    // differs from the acceptor's, so a key recorded by the lookup can be told apart.
    dialer_ = bind_test_endpoint(runner_.executor(), test_node_key(2), {});
    ASSERT_TRUE(acceptor_ && dialer_);
    lookup_ = std::make_shared<ScriptedLookup>();
    // The fixture keeps its own handle, so a test can change the answer and read the counters
    // while the endpoint uses the same object.
    dialer_->set_address_lookup(lookup_);
  }
  void TearDown() override {
    acceptor_.reset();
    dialer_.reset();
  }

  // The identifier is the acceptor's real one whatever addresses are passed, so a connect that
  // reaches the acceptor also passes the key check of the handshake.
  AddressRecord acceptor_record(std::set<TransportAddr> addrs) {
    return AddressRecord{test_node_key(1).public_key(), std::move(addrs)};
  }

  IoRunner runner_;
  std::shared_ptr<quic::Endpoint> acceptor_;
  std::shared_ptr<quic::Endpoint> dialer_;
  std::shared_ptr<ScriptedLookup> lookup_;
};

TEST_F(AddressLookupHookTest, RecordWithoutUsableAddressIsLookedUp) {
  lookup_->answer = acceptor_->local_endpoints();
  // The dialer has only an IPv4 socket: neither record gives it an address it can use.
  const AddressRecord records[] = {
      acceptor_record({}),
      acceptor_record({TransportAddr::Relay("https://relay.example/"),
                       TransportAddr::Ip(udp::endpoint(asio::ip::address_v6::loopback(), 9))}),
  };
  for (const auto& record : records) {
    SCOPED_TRACE(record.to_json().dump());
    // Both records share one lookup, so the count is compared with its value before the connect: 0
    // to 1 in the first round, 1 to 2 in the second.
    const int asked_before = lookup_->asked;
    runner_.run([&]() -> asio::awaitable<void> {
      auto conn = co_await connect_net(dialer_, record);
      // A gtest ASSERT would expand to a plain return, which a coroutine may not contain, hence
      // the recorded failure followed by co_return.
      if (!conn) {
        ADD_FAILURE() << conn.error().to_string();
        co_return;
      }
      EXPECT_EQ(conn->remote_key(), acceptor_->public_key());
    });
    EXPECT_EQ(lookup_->asked, asked_before + 1);
    EXPECT_EQ(lookup_->asked_for, acceptor_->public_key());
  }
}

TEST_F(AddressLookupHookTest, UsableAddressIsDialledWithoutAsking) {
  runner_.run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_net(dialer_, endpoint_addr(*acceptor_));
    if (!conn) {
      ADD_FAILURE() << conn.error().to_string();
      co_return;
    }
  });
  EXPECT_EQ(lookup_->asked, 0);
}

// The scripted answer stays empty by default. The count of one shows that the connect did ask, and
// that it did not ask again after getting nothing.
TEST_F(AddressLookupHookTest, NothingFoundFailsTheConnect) {
  runner_.run([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_net(dialer_, acceptor_record({}));
    CO_ASSERT(!conn.has_value());
    EXPECT_EQ(conn.error().to_string(),
              "connect failed: no usable address: the peer has no usable address and the lookup "
              "found none");
  });
  EXPECT_EQ(lookup_->asked, 1);
}

TEST_F(AddressLookupHookTest, CancellingTheConnectCancelsTheLookup) {
  lookup_->hang = true;
  runner_.run([&]() -> asio::awaitable<void> {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The posted operation finishes at once while the lookup hangs, so the second operand wins
    // with index 1. The operator cancels the loser and waits for it to end, which is why
    // saw_cancel can be read after run returns.
    auto raced = co_await (connect_net(dialer_, acceptor_record({})) ||
                           asio::post(executor, asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
  });
  EXPECT_TRUE(lookup_->saw_cancel);
}

TEST_F(AddressLookupHookTest, ClosingOrReleasingTheEndpointClosesTheLookup) {
  dialer_->close();
  // The bound is at least one, so an endpoint that closes its lookup more than once also passes.
  EXPECT_GE(lookup_->closed, 1);

  auto released = std::make_shared<ScriptedLookup>();
  auto other = bind_test_endpoint(runner_.executor(), test_node_key(3), {});
  ASSERT_TRUE(other);
  other->set_address_lookup(released);
  // This drops the test's only handle without an explicit close. The counter stays readable
  // because released is still held here.
  other.reset();
  EXPECT_GE(released->closed, 1);
}

}  // namespace
}  // namespace zor::net
