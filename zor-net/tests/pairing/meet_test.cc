/*
 * Runs a rendezvous meet point and a test joiner against each other over QUIC on the loopback
 * interface, inside one coroutine per test. The request tests serve an endpoint, await the
 * answering side and the joiner together, and compare what each got. A failed request is returned
 * by the call that was answering it, and the endpoint stays usable for the next one. Two further
 * tests need no joiner: one answers on a closed endpoint, the other tries to serve with a relay
 * map that cannot be used.
 */
#include "zor/net/pairing/meet.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "support/loopback_endpoint.h"
#include "zor/net/pairing/rendezvous.h"
#include "zor/testkit/meet_joiner.h"

namespace zor::net::pairing {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::bind_test_endpoint;
using testing::IoRunner;
using testing::test_node_key;

// The meet point's key is derived from the subnet name and this step, so serving and joining must
// use the same pair.
constexpr std::uint64_t kStep = 5;

// The main address a member gives: any record will do, the meet point only passes it on.
AddressRecord main_address() {
  AddressRecord record{test_node_key(1).public_key(), {}};
  record.addrs.insert(TransportAddr::Ip({asio::ip::make_address("127.0.0.1"), 4433}));
  record.addrs.insert(TransportAddr::Ip({asio::ip::make_address("::1"), 4433}));
  return record;
}

// What the joiner must receive: the JSON's length as 4 bytes big-endian, then the compact JSON.
proto::Bytes expected_reply() {
  const std::string json = main_address().to_json().dump();
  const auto n = static_cast<std::uint32_t>(json.size());
  proto::Bytes reply;
  reply.reserve(4 + json.size());
  // Emits the highest byte first: a length of 300 = 0x0000012c becomes 00 00 01 2c. The counter is
  // signed so that it can drop below 0 and end the loop.
  for (int shift = 24; shift >= 0; shift -= 8)
    reply.push_back(static_cast<std::uint8_t>(n >> shift));
  for (char c : json) reply.push_back(static_cast<std::uint8_t>(c));
  return reply;
}

// Relays are disabled and the bind is loopback only, which keeps the traffic on this machine.
asio::awaitable<std::expected<std::shared_ptr<quic::Endpoint>, EndpointError>> serve_home() {
  return serve_meet("home", kStep, RelayMode::Disabled(), true, BindMode::Loopback());
}

// Takes the addresses from the running endpoint, so no port has to be fixed in advance. The name
// and step have to equal those given in serve_home.
AddressRecord meet_point_of(const quic::Endpoint& meet) {
  return testkit::meet_point_record("home", kStep, meet.local_endpoints());
}

// A joiner that connects and goes away without opening a stream.
asio::awaitable<void> connect_and_close(quic::Endpoint& joiner, AddressRecord meet) {
  auto conn = co_await testkit::connect_meet(joiner, std::move(meet));
  if (!conn) ADD_FAILURE() << "connect: " << conn.error().message();
  if (conn) conn->close(0, "");
}

// g++ 12 pairs the inlined global new inside Asio's coroutine-frame allocator with the frame's
// own operator delete and reports a mismatch that is not there (GCC PR 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

class MeetTest : public ::testing::Test {
 protected:
  void SetUp() override { joiner_ = bind_test_endpoint(runner_.executor(), test_node_key(7), {}); }
  void TearDown() override { joiner_.reset(); }

  // Declared before joiner_, which is bound to its executor: members are destroyed in reverse
  // order, so the runner outlives the endpoint.
  IoRunner runner_;
  std::shared_ptr<quic::Endpoint> joiner_;
};

TEST_F(MeetTest, AnswersEachRequestWithTheLengthPrefixAndCompactJsonThenEndsTheStream) {
  // Checked outside the coroutine because the ASSERT_ macros contain a plain return, which a
  // coroutine may not have; inside, CO_ASSERT takes their place.
  ASSERT_TRUE(joiner_);
  runner_.run([&]() -> asio::awaitable<void> {
    auto meet = co_await serve_home();
    CO_ASSERT(meet);
    // The endpoint's identity must follow from name and step alone, since that is all a joiner has
    // to derive it from.
    EXPECT_EQ(endpoint_id_hex(**meet),
              rendezvous_endpoint_key(rendezvous_secret("home", kStep)).public_key().to_hex());
    // An empty probe, a short one, and the longest allowed, one after another on one meet point.
    const std::vector<proto::Bytes> probes = {{}, {'h', 'i'}, proto::Bytes(MEET_PROBE_MAX, 0xa5)};
    for (const proto::Bytes& probe : probes) {
      // Both sides have to run at the same time, as each waits for the other. The && operator
      // completes when both are done and yields both results as a tuple; a failure travels as an
      // std::expected value, so it does not cancel the other side as an exception would.
      auto [answered, reply] =
          co_await (answer_meet(*meet, main_address()) &&
                    testkit::run_meet_joiner(*joiner_, meet_point_of(**meet), probe));
      EXPECT_TRUE(answered) << probe.size() << "-byte probe: " << answered.error().to_string();
      CO_ASSERT(reply);
      // read_to_end gave exactly this, so the meet point finished its side right after it.
      EXPECT_EQ(*reply, expected_reply()) << probe.size() << "-byte probe";
    }
  });
}

TEST_F(MeetTest, ProbeOverTheLimitFailsAndTheNextRequestIsStillAnswered) {
  ASSERT_TRUE(joiner_);
  runner_.run([&]() -> asio::awaitable<void> {
    auto meet = co_await serve_home();
    CO_ASSERT(meet);
    // One byte over the limit: 4097 where the error text below names 4096.
    proto::Bytes too_long(MEET_PROBE_MAX + 1, 0xa5);
    auto [refused, no_reply] =
        co_await (answer_meet(*meet, main_address()) &&
                  testkit::run_meet_joiner(*joiner_, meet_point_of(**meet), std::move(too_long)));
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().kind(), MeetError::Kind::Protocol);
    EXPECT_EQ(
        refused.error().to_string(),
        "rendezvous meet protocol error: read probe: stream longer than the limit: limit 4096");
    EXPECT_FALSE(no_reply);

    // The second request goes to the same endpoint, which shows that refusing the long probe ended
    // only that request.
    proto::Bytes empty;
    auto [answered, reply] =
        co_await (answer_meet(*meet, main_address()) &&
                  testkit::run_meet_joiner(*joiner_, meet_point_of(**meet), std::move(empty)));
    EXPECT_TRUE(answered);
    EXPECT_EQ(reply, expected_reply());
  });
}

TEST_F(MeetTest, JoinerThatClosesWithoutAStreamFailsAtAcceptBi) {
  ASSERT_TRUE(joiner_);
  runner_.run([&]() -> asio::awaitable<void> {
    auto meet = co_await serve_home();
    CO_ASSERT(meet);
    // The joiner's half returns void, so && yields the single result of answer_meet instead of a
    // tuple.
    auto answered = co_await (answer_meet(*meet, main_address()) &&
                              connect_and_close(*joiner_, meet_point_of(**meet)));
    CO_ASSERT(!answered);
    EXPECT_EQ(answered.error().kind(), MeetError::Kind::Protocol);
    // Only the beginning is compared; what follows "connection closed" is left open.
    EXPECT_TRUE(answered.error().to_string().starts_with(
        "rendezvous meet protocol error: accept_bi: connection closed"))
        << answered.error().to_string();
  });
}

TEST_F(MeetTest, ClosedMeetEndpointFailsEveryCallAtOnce) {
  runner_.run([&]() -> asio::awaitable<void> {
    auto meet = co_await serve_home();
    CO_ASSERT(meet);
    (*meet)->close();
    // No joiner runs here, so a call that waited for a connection would hang. The second round
    // shows that the closed state lasts and is not reported just once.
    for (int call = 0; call < 2; ++call) {
      auto answered = co_await answer_meet(*meet, main_address());
      CO_ASSERT(!answered);
      EXPECT_EQ(answered.error().to_string(),
                "rendezvous meet: endpoint bind failed: meet endpoint closed");
      const auto* endpoint = answered.error().get_if<MeetError::Endpoint>();
      CO_ASSERT(endpoint != nullptr);
      EXPECT_EQ(endpoint->error.kind(), EndpointError::Kind::kBind);
      EXPECT_EQ(endpoint->error.text(), "meet endpoint closed");
    }
    EXPECT_EQ(meet_closed_error().to_string(),
              "rendezvous meet: endpoint bind failed: meet endpoint closed");
  });
}

TEST_F(MeetTest, BindFailureIsReturnedUnchanged) {
  runner_.run([&]() -> asio::awaitable<void> {
    // The http scheme makes this relay entry invalid, which is an easy way to force a bind
    // failure.
    auto relays =
        std::make_shared<const RelayMap>(RelayMap{{RelayMapEntry{"http://relay.example"}}});
    auto meet =
        co_await serve_meet("home", kStep, RelayMode::Custom(relays), true, BindMode::Loopback());
    CO_ASSERT(!meet);
    EXPECT_EQ(meet.error().kind(), EndpointError::Kind::kBind);
    // The error is a plain EndpointError, so its text lacks the "rendezvous meet:" prefix that the
    // closed-endpoint test above expects.
    EXPECT_EQ(meet.error().to_string(),
              "endpoint bind failed: relay map entry \"http://relay.example\": relay url: must "
              "begin with https://");
  });
}

}  // namespace
}  // namespace zor::net::pairing
