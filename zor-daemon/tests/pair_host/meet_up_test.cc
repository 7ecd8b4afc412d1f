// One meet-up task on its own: its lines, its retry after a failed answer, and its abort.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "pair_host/pair_host.h"
#include "pair_host/pair_host_task.h"
#include "support/meet_up_line.h"
#include "support/stderr_lines.h"
#include "zor/net/pairing/meet.h"
#include "zor/testkit/co_assert.h"
#include "zor/testkit/io_runner.h"
#include "zor/testkit/meet_joiner.h"

namespace zor::daemon {
namespace {

using testing::StderrLines;
using testkit::IoRunner;

// The meet point is found by name and step, so the task, the joiner's record and the expected
// lines must all use this same value.
constexpr std::uint64_t kStep = 7;

// The main address the task hands out; it only passes it on.
net::AddressRecord main_address() {
  // Each call generates a new key, so a test that compares the answer must keep the record it
  // handed to the task.
  net::AddressRecord record{proto::NodeKey::generate().public_key(), {}};
  record.addrs.insert(net::TransportAddr::Ip({asio::ip::make_address("127.0.0.1"), 4433}));
  return record;
}

// Folds a failed exchange, a malformed reply and a good one into one string, so that a single
// comparison also shows the reason for a mismatch.
std::string reply_json(const std::expected<proto::Bytes, std::string>& reply) {
  if (!reply) return "no reply: " + reply.error();
  return testkit::meet_reply_json(*reply).value_or("malformed reply");
}

class MeetUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto joiner =
        net::bind_endpoint(runner_.executor(), proto::NodeKey::generate(),
                           net::RelayMode::Disabled(), true, {}, net::BindMode::Loopback());
    ASSERT_TRUE(joiner) << joiner.error().to_string();
    joiner_ = *joiner;
  }

  // Every worker is joined first, so a line that a task was writing is complete.
  std::vector<std::string> finish() {
    runner_.stop();
    joiner_.reset();
    return lines_.finish();
  }

  // Declared first and so destroyed last: the capture outlasts the runner and the endpoint even
  // when a test ends early.
  StderrLines lines_;
  IoRunner runner_;
  std::shared_ptr<quic::Endpoint> joiner_;
};

TEST_F(MeetUpTest, BindFailureWritesOneEscapedLineAndEndsTheTask) {
  // The relay address lacks https, so the bind is refused for its configuration and the test needs
  // no network failure.
  auto relays = std::make_shared<const net::RelayMap>(
      net::RelayMap{{net::RelayMapEntry{"http://relay.example"}}});
  runner_.run([&]() -> asio::awaitable<void> {
    // The line break in the name must come out as \x0a, which keeps the report on one line. That
    // the run returns shows that the task ends by itself.
    co_await run_meet_up(net::RelayMode::Custom(relays), "ho\nme", kStep, main_address(), true,
                         net::BindMode::Loopback());
  });
  EXPECT_EQ(finish(), (std::vector<std::string>{
                          "PAIR_MEET_BIND_FAIL:ho\\x0ame: endpoint bind failed: relay map entry "
                          "\"http://relay.example\": relay url: must begin with https://"}));
}

TEST_F(MeetUpTest, AnswersAgainAfterAFailureAndEndsWithoutAWordWhenAborted) {
  const net::AddressRecord main_addr = main_address();
  // Spawned and not awaited, because the task goes on serving until it is aborted.
  AbortableTask task = AbortableTask::spawn(
      runner_.executor(), run_meet_up(net::RelayMode::Disabled(), "home", kStep, main_addr, true,
                                      net::BindMode::Loopback()));
  // The joiner can dial only after this line, as the meet point's addresses are taken from it.
  const std::vector<std::string> up = lines_.wait_for("PAIR_MEET_UP:", 1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_TRUE(testing::is_loopback_meet_up_line(up[0], "home", kStep)) << up[0];
  const net::AddressRecord meet =
      testkit::meet_point_record("home", kStep, testing::meet_addresses_of(up[0]));

  std::optional<quic::CloseReason> ended;
  runner_.run([&]() -> asio::awaitable<void> {
    // One byte over the limit: 4097 bytes against the 4096 named in the expected error line.
    proto::Bytes too_long(net::pairing::MEET_PROBE_MAX + 1, 'x');
    auto refused = co_await testkit::run_meet_joiner(*joiner_, meet, std::move(too_long));
    EXPECT_FALSE(refused);
    // The same task has to serve this second joiner after the failure, and an empty probe is a
    // valid one.
    proto::Bytes empty;
    auto reply = co_await testkit::run_meet_joiner(*joiner_, meet, std::move(empty));
    EXPECT_EQ(reply_json(reply), main_addr.to_json().dump());
    // The abort is handed over as a callback, to take effect while the joiner holds a request
    // open. The reason returned is the one the joiner sees.
    ended = co_await testkit::hold_meet_request(*joiner_, meet, [&task] { task.abort(); });
  });
  ASSERT_TRUE(ended);
  // The abort released the held connection, which closes it with code 0 at once.
  EXPECT_EQ(ended->kind, quic::CloseReason::Kind::kPeer);
  EXPECT_EQ(ended->code, 0u);

  // The comparison covers the whole output, so a line written about the abort would fail it.
  EXPECT_EQ(finish(),
            (std::vector<std::string>{up[0],
                                      "PAIR_MEET_SERVE_ERR:home: rendezvous meet protocol error: "
                                      "read probe: stream longer than the limit: limit 4096",
                                      "PAIR_MEET_ANSWERED:home step=7"}));
}

}  // namespace
}  // namespace zor::daemon
