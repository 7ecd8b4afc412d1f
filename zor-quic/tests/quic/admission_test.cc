// Handshake admission under attack: Retry tokens, per-source and overall bounds on pending
// handshakes, their expiry, and the budgets of the replies sent without connection state. The
// attacks come from plain UDP sockets on other loopback addresses (127.0.0.2 and up); the honest
// dialer is an endpoint on 127.0.0.1 and must get through within the dial bound.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "quic/admission/handshake_admission.h"
#include "quic/admission/retry_token.h"
#include "quic/endpoint/cid.h"
#include "quic/endpoint/clock.h"
#include "quic/relay/stand_in_table.h"
#include "test_support.h"
#include "zor/testkit/half_open_flood.h"
#include "zor/testkit/initial_forge.h"

namespace zor::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using detail::HandshakeAdmission;
using detail::kMaxPendingHandshakes;
using detail::kMaxPendingPerSource;
using detail::kRetryThreshold;
using detail::SockAddr;
using testkit::InitialForge;
using testkit::parse_retry;
using testkit::RawSocket;
using testkit::RetryFields;

// honest_dial races the connect against this; a slower dial counts as failed.
constexpr auto kDialBound = 10s;
constexpr auto kReplyWait = 2000ms;

asio::ip::address_v4 loopback(std::uint8_t last) {
  // For last = 2 this is 0x7f000002, which is 127.0.0.2.
  return asio::ip::address_v4((127u << 24) | last);
}

udp::endpoint endpoint_at(std::uint8_t last, std::uint16_t port) { return {loopback(last), port}; }

ngtcp2_cid cid_of(std::uint8_t fill, std::size_t len) {
  ngtcp2_cid cid;
  std::vector<std::uint8_t> bytes(len, fill);
  // The bytes are copied into the struct, so the local vector may go. len must not exceed
  // NGTCP2_MAX_CIDLEN, which is 20.
  ngtcp2_cid_init(&cid, bytes.data(), len);
  return cid;
}

// --- Retry tokens ---

TEST(RetryTokenTest, OnlyTheFreshTokenOfTheSameAddressAndIdHolds) {
  const std::array<std::uint8_t, 32> key{1, 2, 3};
  const detail::RetryTokens tokens(key);
  const SockAddr client = SockAddr::from(endpoint_at(2, 4000));
  const ngtcp2_cid retry_scid = cid_of(0x11, detail::kScidLen);
  const ngtcp2_cid odcid = cid_of(0x22, detail::kInitialDcidLen);
  const ngtcp2_tstamp made = 1'000 * NGTCP2_SECONDS;
  const std::vector<std::uint8_t> token = tokens.make(client, retry_scid, odcid, made);
  ASSERT_FALSE(token.empty());
  const ngtcp2_duration lifetime = detail::to_ngtcp2(detail::kRetryTokenLifetime);

  std::vector<std::uint8_t> flipped = token;
  // Changing one bit in the middle keeps the length, so the token can be refused only for its
  // content.
  flipped[flipped.size() / 2] ^= 0x01;
  const std::array<std::uint8_t, 32> other_key{9};
  const detail::RetryTokens other(other_key);

  // Each refused row changes one input of check and leaves the others as in the fresh row, so a
  // row that fails names the input that was not checked.
  struct Row {
    const char* name;
    const detail::RetryTokens* by;
    std::vector<std::uint8_t> token;
    SockAddr from;
    ngtcp2_cid dcid;
    ngtcp2_tstamp at;
    bool holds;
  };
  // The two rows around expiry lie 1 ns before and 1 ns after made + lifetime; the exact moment is
  // left open.
  const Row rows[] = {
      {"fresh, same address", &tokens, token, client, retry_scid, made + 1, true},
      {"just before expiry", &tokens, token, client, retry_scid, made + lifetime - 1, true},
      {"expired", &tokens, token, client, retry_scid, made + lifetime + 1, false},
      {"other address", &tokens, token, SockAddr::from(endpoint_at(3, 4000)), retry_scid, made + 1,
       false},
      {"other port", &tokens, token, SockAddr::from(endpoint_at(2, 4001)), retry_scid, made + 1,
       false},
      {"other destination id", &tokens, token, client, cid_of(0x33, detail::kScidLen), made + 1,
       false},
      {"one bit changed", &tokens, flipped, client, retry_scid, made + 1, false},
      {"cut short", &tokens, std::vector<std::uint8_t>(token.begin(), token.end() - 1), client,
       retry_scid, made + 1, false},
      {"other key", &other, token, client, retry_scid, made + 1, false},
      {"empty", &tokens, {}, client, retry_scid, made + 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto checked = row.by->check(row.token, row.from, row.dcid, row.at);
    ASSERT_EQ(checked.has_value(), row.holds);
    if (checked) {
      // A token that holds gives back the original destination ID, 0x22 repeated, and not the
      // retry_scid it was checked against.
      EXPECT_TRUE(ngtcp2_cid_eq(&*checked, &odcid));
    }
  }
}

// --- the admission rule ---

TEST(HandshakeAdmissionTest, SourcesOfAddressesAndStandIns) {
  const auto of = [](const char* text, std::uint16_t port = 1) {
    return detail::source_of_address(
        SockAddr::from(udp::endpoint(asio::ip::make_address(text), port)));
  };
  const auto relayed = [](std::uint32_t path, std::uint32_t peer) {
    return detail::source_of_stand_in(SockAddr::from(detail::StandInTable::address(path, peer)));
  };
  EXPECT_EQ(of("127.0.0.2", 1), of("127.0.0.2", 2));
  EXPECT_NE(of("127.0.0.2"), of("127.0.0.3"));
  EXPECT_EQ(of("2001:db8::1"), of("2001:db8::ffff:1")) << "one /64";
  // 2001:db8:0:1::1 differs in the fourth group, bits 48 to 63. That makes it another /64, so
  // narrow differs, but the same /48, so wide is equal.
  EXPECT_NE(of("2001:db8::1").narrow, of("2001:db8:0:1::1").narrow);
  EXPECT_EQ(of("2001:db8::1").wide, of("2001:db8:0:1::1").wide) << "one /48";
  // Every stand-in lies in one /64: as plain addresses they would be one source.
  EXPECT_EQ(of("100::1"),
            detail::source_of_address(SockAddr::from(detail::StandInTable::address(1, 2))));
  // narrow has to depend on both numbers, since the same peer number on two paths means two peers;
  // wide goes by the path alone.
  EXPECT_NE(relayed(1, 1).narrow, relayed(1, 2).narrow);
  EXPECT_NE(relayed(1, 1).narrow, relayed(2, 1).narrow);
  EXPECT_EQ(relayed(1, 1).wide, relayed(1, 2).wide) << "one relay link";
  EXPECT_NE(relayed(1, 1).wide, relayed(2, 1).wide);
}

TEST(HandshakeAdmissionTest, RetryFromTheThresholdAndBoundsPerSource) {
  using V = HandshakeAdmission::Verdict;
  const base::Source a = detail::source_of_address(SockAddr::from(endpoint_at(2, 1)));
  const base::Source b = detail::source_of_address(SockAddr::from(endpoint_at(3, 1)));
  HandshakeAdmission admission;
  std::uintptr_t id = 1;
  // b alone brings the total to one below the threshold, and a is still accepted without a token.
  // One more from b turns the same question into a Retry, although a itself holds nothing: the
  // threshold counts the handshakes of all sources together.
  for (std::size_t i = 0; i < kRetryThreshold - 1; ++i) admission.started(b, id++);
  EXPECT_EQ(admission.judge(a, false).verdict, V::kAccept);
  admission.started(b, id++);
  EXPECT_EQ(admission.judge(a, false).verdict, V::kRetry);
  EXPECT_EQ(admission.judge(a, true).verdict, V::kAccept);
  // id is the next one to be given out, so this names the first handshake that a starts in the
  // loop below.
  const std::uintptr_t first_of_a = id;
  for (std::size_t i = 0; i < kMaxPendingPerSource; ++i) admission.started(a, id++);
  // At its own bound a is dropped even with a valid token, while b is still accepted.
  EXPECT_EQ(admission.judge(a, true).verdict, V::kDrop);
  EXPECT_EQ(admission.judge(b, true).verdict, V::kAccept);
  admission.ended(first_of_a);
  const auto again = admission.judge(a, true);
  EXPECT_EQ(again.verdict, V::kAccept);
  EXPECT_FALSE(again.displaced.has_value()) << "room without displacing";
}

// The fair-share rule with small bounds: who is admitted, and whose handshake makes way.
TEST(HandshakeAdmissionTest, AFullTableOrLinkShareMakesWayForASmallerHolder) {
  using V = HandshakeAdmission::Verdict;
  const auto direct = [](std::uint8_t last) {
    return detail::source_of_address(SockAddr::from(endpoint_at(last, 1)));
  };
  const auto relayed = [](std::uint32_t link, std::uint32_t peer) {
    return detail::source_of_stand_in(SockAddr::from(detail::StandInTable::address(link, peer)));
  };
  struct Held {
    base::Source source;
    std::size_t handshakes;
  };
  struct Row {
    const char* name;
    detail::AdmissionBounds bounds;
    std::vector<Held> held;  // started in this order, ids counting from 1
    base::Source newcomer;
    bool validated;
    V verdict;
    // The id of the handshake that has to end to make room, or empty when none has to.
    std::optional<std::uintptr_t> displaced;
  };
  // The bounds per source and per relayed key are 8, above the 4 for the whole table, so in these
  // rows it is the full table that decides.
  const detail::AdmissionBounds table_of_4{
      .retry_threshold = 2, .per_source = 8, .per_relayed_key = 8, .in_all = 4, .per_relay = 4};
  // The rows with these bounds start at most 8 handshakes, well below in_all = 16, so what binds
  // is the link's share of 3 or the key's own 2.
  const detail::AdmissionBounds link_share_of_3{
      .retry_threshold = 2, .per_source = 8, .per_relayed_key = 2, .in_all = 16, .per_relay = 3};
  // Ids run on across a row's held list. In the first row direct(2) has id 1 and direct(3) has 2
  // to 4, so 2 is the oldest of the largest holder. In the link row relayed(1, 1) has 1, direct(2)
  // has 2 to 6 and relayed(1, 2) has 7 and 8: 7 makes way, although direct(2) holds more, because
  // only the link's own keys are compared. With equal shares, displacing would just turn 2 and 2
  // into 3 and 1.
  const Row rows[] = {
      {"full table: a validated newcomer takes the oldest of the largest source",
       table_of_4,
       {{direct(2), 1}, {direct(3), 3}},
       direct(4),
       true,
       V::kAccept,
       2},
      {"full table: without a token, a Retry",
       table_of_4,
       {{direct(2), 1}, {direct(3), 3}},
       direct(4),
       false,
       V::kRetry,
       std::nullopt},
      {"full table: a smaller holder displaces too",
       table_of_4,
       {{direct(3), 3}, {direct(2), 1}},
       direct(2),
       true,
       V::kAccept,
       1},
      {"full table: the largest holder is dropped",
       table_of_4,
       {{direct(2), 1}, {direct(3), 3}},
       direct(3),
       true,
       V::kDrop,
       std::nullopt},
      {"full table: equal shares keep theirs",
       table_of_4,
       {{direct(2), 2}, {direct(3), 2}},
       direct(2),
       true,
       V::kDrop,
       std::nullopt},
      {"full table: relayed peers and addresses alike",
       table_of_4,
       {{direct(2), 1}, {relayed(1, 1), 3}},
       direct(4),
       true,
       V::kAccept,
       2},
      {"a key at its own bound is dropped",
       link_share_of_3,
       {{relayed(1, 1), 2}},
       relayed(1, 1),
       true,
       V::kDrop,
       std::nullopt},
      {"full link share: a new key takes the oldest of the link's fullest key",
       link_share_of_3,
       {{relayed(1, 1), 1}, {direct(2), 5}, {relayed(1, 2), 2}},
       relayed(1, 3),
       true,
       V::kAccept,
       7},
      {"full link share: another link is not concerned",
       link_share_of_3,
       {{relayed(1, 1), 1}, {relayed(1, 2), 2}},
       relayed(2, 1),
       true,
       V::kAccept,
       std::nullopt},
      {"full link share: a direct source is not concerned",
       link_share_of_3,
       {{relayed(1, 1), 1}, {relayed(1, 2), 2}},
       direct(2),
       true,
       V::kAccept,
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before the row's HandshakeAdmission is built. The bounds are global, so the call after
    // the loop puts the defaults back for later tests.
    detail::set_admission_bounds_for_testing(row.bounds);
    HandshakeAdmission admission;
    std::uintptr_t id = 1;
    for (const Held& held : row.held) {
      for (std::size_t i = 0; i < held.handshakes; ++i) admission.started(held.source, id++);
    }
    // judge only names the handshake to displace; ending it and starting the new one is left to
    // the caller, as below.
    const auto judged = admission.judge(row.newcomer, row.validated);
    EXPECT_EQ(judged.verdict, row.verdict);
    EXPECT_EQ(judged.displaced, row.displaced);
    if (judged.displaced) {
      // What the endpoint does next: the displaced handshake ends, the newcomer's starts.
      const std::size_t before = admission.pending();
      const std::size_t held = admission.count(row.newcomer.narrow);
      admission.ended(*judged.displaced);
      admission.started(row.newcomer, id);
      // One handshake ends and one starts, so the total stays the same. The newcomer's count
      // rising by 1 also shows that the displaced handshake was not its own.
      EXPECT_EQ(admission.pending(), before);
      EXPECT_EQ(admission.count(row.newcomer.narrow), held + 1);
    }
  }
  detail::set_admission_bounds_for_testing({});
}

TEST(ReplyBudgetTest, SpentBudgetRefillsWithTime) {
  detail::ReplyBudget budget(10);
  const std::uint64_t t0 = 5 * NGTCP2_SECONDS;
  int taken = 0;
  // All 100 calls pass the same time, so nothing refills between them and the count has to be
  // exactly 10.
  for (int i = 0; i < 100; ++i) taken += budget.take(t0) ? 1 : 0;
  EXPECT_EQ(taken, 10);
  // A refill of 10 a second fits these two checks: 50 ms bring back half a reply, which is too
  // little, and 200 ms bring back two.
  EXPECT_FALSE(budget.take(t0 + NGTCP2_SECONDS / 20));
  EXPECT_TRUE(budget.take(t0 + NGTCP2_SECONDS / 5));
  taken = 0;
  // A long pause does not save up more than one full budget: after ten seconds, still 10 of 100
  // calls succeed.
  for (int i = 0; i < 100; ++i) taken += budget.take(t0 + 10 * NGTCP2_SECONDS) ? 1 : 0;
  EXPECT_EQ(taken, 10);
}

// --- attacks on a listening endpoint ---

class Target {
 public:
  // Runs a listening server and a separate dialer on one runner. The server accepts in the
  // background from the start, so a finished handshake does not wait for the test to call accept.
  // The dialer gets an empty protocol list, as it is used for dialling only.
  explicit Target(const TransportConfig& config = {}, std::string alpn = "zor-test")
      : alpn_(std::move(alpn)) {
    server_ = bind_loopback(runner_.executor(), 1, {alpn_}, config);
    dialer_ = bind_loopback(runner_.executor(), 2, {});
    asio::co_spawn(asio::make_strand(runner_.executor()), keep_accepting(server_), asio::detached);
  }
  ~Target() {
    runner_.stop();
    // This may not destroy the server yet, because the keep_accepting coroutine has a shared_ptr
    // of its own.
    server_.reset();
    dialer_.reset();
  }

  udp::endpoint address() const { return server_->local_endpoints().front(); }

  std::size_t connections() {
    std::size_t n = 0;
    // The coroutine writes to the local n by reference, so run must not return before it has
    // finished.
    runner_.run([&]() -> asio::awaitable<void> { n = (co_await server_->stats()).connections; });
    return n;
  }

  // Polls the server's Retry count until it is at least `n`; returns the last count.
  std::uint64_t wait_for_retries(std::uint64_t n) {
    // sent outlives the polling, so when the wait gives up the caller gets a value below n and can
    // tell.
    std::uint64_t sent = 0;
    runner_.run([&]() -> asio::awaitable<void> {
      co_await eventually([&]() -> asio::awaitable<bool> {
        sent = (co_await server_->stats()).retries_sent;
        co_return sent >= n;
      });
    });
    return sent;
  }

  // Waits for exactly n and not for at least n, so it can also wait for the count to fall, as the
  // expiry test does with 0.
  bool wait_for_connections(std::size_t n) {
    bool reached = false;
    runner_.run([&]() -> asio::awaitable<void> {
      reached = co_await eventually([&]() -> asio::awaitable<bool> {
        co_return (co_await server_->stats()).connections == n;
      });
    });
    return reached;
  }

  // An honest dial from 127.0.0.1 within the dial bound.
  bool honest_dial() {
    bool ok = false;
    runner_.run([&]() -> asio::awaitable<void> {
      // The operator waits for whichever finishes first and cancels the other. Index 0 means that
      // connect returned, perhaps with an error, so conn is still checked. Index 1 is the time
      // limit, which leaves ok false without a message.
      auto result =
          co_await (dialer_->connect(address_of(*server_), alpn_) ||
                    sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(kDialBound)));
      if (result.index() == 0) {
        auto& conn = std::get<0>(result);
        ok = conn.has_value();
        if (!ok) ADD_FAILURE() << conn.error().message();
      }
    });
    return ok;
  }

 private:
  static asio::awaitable<void> keep_accepting(std::shared_ptr<Endpoint> server) {
    // Keeps the accepted connections for as long as the coroutine lives, so an honest dial's
    // connection is not dropped while the test counts connections.
    std::vector<Connection> kept;
    for (int i = 0; i < 1000; ++i) {
      auto conn = co_await server->accept();
      if (!conn) co_return;
      kept.push_back(*conn);
    }
  }

  std::string alpn_;
  // Declared before the endpoints and so destroyed after them, since they are bound to its
  // executor.
  IoRunner runner_;
  std::shared_ptr<Endpoint> server_;
  std::shared_ptr<Endpoint> dialer_;
};

// `count` half-open handshakes from 127.0.0.`last` that follow every Retry: a client that owns
// its address and never ends.
void half_open_from(Target& target, std::uint8_t last, int count) {
  // The sockets stay open until the function returns, so each handshake comes from its own port on
  // the one address.
  std::vector<std::unique_ptr<RawSocket>> sockets;
  for (int i = 0; i < count; ++i) {
    auto socket = std::make_unique<RawSocket>(loopback(last));
    EXPECT_TRUE(socket->ok());
    InitialForge forge(socket->local(), target.address());
    socket->send_to(target.address(), forge.next_datagram());
    auto reply = socket->receive(kReplyWait);
    EXPECT_TRUE(reply) << "no answer to Initial " << i;
    // Below the threshold the server answers with something other than a Retry, and the handshake
    // is already pending. After a Retry a second Initial has to carry the token before a handshake
    // can start. The forge is then dropped, so the handshake is never completed.
    if (reply && parse_retry(*reply)) {
      forge.receive(*reply);
      const auto with_token = forge.next_datagram();
      EXPECT_FALSE(with_token.empty());
      socket->send_to(target.address(), with_token);
    }
    sockets.push_back(std::move(socket));
  }
}

std::size_t half_open_from_one_address(Target& target) {
  // 150 attempts are more than one address may hold. The surplus ones still get a Retry, as their
  // first Initial has no token; it is the second one that is dropped. What stays pending is
  // therefore the bound per source.
  half_open_from(target, 2, 150);
  return kMaxPendingPerSource;
}

// Initials whose source addresses are forged: nobody there answers a Retry.
std::size_t forged_sources(Target& target) {
  // The sockets are real, but none of them answers its Retry, and that is how a forged source
  // looks to the server.
  std::vector<std::unique_ptr<RawSocket>> sockets;
  for (int i = 0; i < 200; ++i) {
    // i ends at 199, so the last byte runs from 10 to 209 and fits into eight bits.
    auto socket = std::make_unique<RawSocket>(loopback(static_cast<std::uint8_t>(10 + i)));
    EXPECT_TRUE(socket->ok());
    InitialForge forge(socket->local(), target.address());
    socket->send_to(target.address(), forge.next_datagram());
    sockets.push_back(std::move(socket));
  }
  // The last sender, long past the threshold, was asked to prove its address.
  auto reply = sockets.back()->receive(kReplyWait);
  EXPECT_TRUE(reply && parse_retry(*reply));
  // Initials up to the threshold are taken without a token and stay pending; the later ones get a
  // Retry and hold nothing.
  return kRetryThreshold;
}

TEST(HandshakeFloodTest, HonestDialGetsThroughAFloodOfHalfOpenHandshakes) {
  struct Row {
    const char* name;
    std::size_t (*attack)(Target&);  // returns the handshakes it may hold
  };
  const Row rows[] = {
      {"more than 128 half-open handshakes from one address", half_open_from_one_address},
      {"Initials from many forged 127.0.0.0/8 addresses", forged_sources},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Target target;
    const std::size_t held = row.attack(target);
    // The flood has to be in place before the honest dial, or the dial could get in while there is
    // still room.
    ASSERT_TRUE(target.wait_for_connections(held));
    EXPECT_TRUE(target.honest_dial());
    // The dial adds exactly one connection, so it displaced none of the pending handshakes.
    EXPECT_EQ(target.connections(), held + 1);
  }
}

// Sources that answer every Retry and start more handshakes than the table holds: the honest
// dialer, a source holding fewer, takes the slot of the oldest handshake of one holding the most.
TEST(HandshakeFloodTest, HonestDialGetsThroughATableFullOfSourcesThatAnswerRetry) {
  constexpr detail::AdmissionBounds kBounds{
      .retry_threshold = 4, .per_source = 8, .per_relayed_key = 2, .in_all = 16, .per_relay = 8};
  detail::set_admission_bounds_for_testing(kBounds);
  Target target;
  // The small bounds are needed just while the Target is built. The checks below still count on
  // them, so an endpoint has to take its bounds at construction.
  detail::set_admission_bounds_for_testing({});
  for (std::uint8_t last = 2; last < 6; ++last) half_open_from(target, last, 8);
  ASSERT_TRUE(target.wait_for_connections(kBounds.in_all));
  EXPECT_TRUE(target.honest_dial());
  // The displaced handshake was closed, not merely forgotten.
  EXPECT_LE(target.connections(), kBounds.in_all);
}

// The set-up of the benchmark's connect-under-flood figure: its Initials offer the acceptor's
// ALPN, so they take pending handshakes and, past the threshold, draw Retry packets; refused
// outright, they would leave the figure measuring a connect beside nothing.
TEST(HandshakeFloodTest, BenchmarkFloodReachesHandshakesAndDrawsRetries) {
  constexpr int kPerSecond = 1000;
  Target target({}, "zor-bench");
  testkit::HalfOpenFlood flood(target.address(), kPerSecond, "zor-bench");
  // Retries start at the threshold, so seeing one shows that the flood already holds pending
  // handshakes before the honest dial begins.
  EXPECT_GT(target.wait_for_retries(1), 0u) << "no Retry during the flood";
  EXPECT_TRUE(target.honest_dial());
  EXPECT_GT(flood.stop(), 0.0) << "127.0.0.2 could not be bound";
}

TEST(HandshakeFloodTest, ReplayedOrForgedRetryTokenTakesNoSlot) {
  Target target;
  std::vector<std::unique_ptr<RawSocket>> flood;
  // These Initials bring the server to the threshold; without them the client below would be
  // admitted with no token, and there would be no Retry to replay.
  for (std::size_t i = 0; i < kRetryThreshold; ++i) {
    flood.push_back(std::make_unique<RawSocket>(loopback(static_cast<std::uint8_t>(10 + i))));
    InitialForge forge(flood.back()->local(), target.address());
    flood.back()->send_to(target.address(), forge.next_datagram());
  }
  ASSERT_TRUE(target.wait_for_connections(kRetryThreshold));

  RawSocket client(loopback(2));
  InitialForge first(client.local(), target.address());
  client.send_to(target.address(), first.next_datagram());
  auto reply = client.receive(kReplyWait);
  ASSERT_TRUE(reply);
  const auto retry = parse_retry(*reply);
  ASSERT_TRUE(retry);

  // A different loopback address, so the client's token arrives from a source it was not made for.
  RawSocket elsewhere(loopback(3));
  RetryFields forged = *retry;
  // Only the token is changed. The other fields stay as the server sent them, so nothing else can
  // be the reason for refusing it.
  forged.token[forged.token.size() / 2] ^= 0x40;
  struct Row {
    const char* name;
    RawSocket* from;
    RetryFields fields;
  };
  const Row refused[] = {
      {"token replayed from another address", &elsewhere, *retry},
      {"forged token", &client, forged},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    InitialForge forge(row.from->local(), target.address(), row.fields);
    row.from->send_to(target.address(), forge.next_datagram());
  }
  // The genuine answer, sent last, is admitted; by then the refused ones were handled.
  InitialForge genuine(client.local(), target.address(), *retry);
  client.send_to(target.address(), genuine.next_datagram());
  ASSERT_TRUE(target.wait_for_connections(kRetryThreshold + 1));
  // Had one of the two refused Initials been admitted as well, the count would be kRetryThreshold
  // + 2 or more.
  EXPECT_EQ(target.connections(), kRetryThreshold + 1);
  // The replayed token is dropped in silence: its sender gets neither a handshake reply nor
  // another Retry.
  EXPECT_FALSE(elsewhere.receive(200ms).has_value());
}

TEST(HandshakeFloodTest, IncompleteAcceptedHandshakeExpires) {
  TransportConfig config;
  // Short enough for the handshake to expire while wait_for_connections(0) is still polling.
  config.incoming_handshake_timeout = 300ms;
  Target target(config);
  RawSocket client(loopback(2));
  InitialForge forge(client.local(), target.address());
  client.send_to(target.address(), forge.next_datagram());
  // Seeing the one connection first matters: a wait for 0 alone could pass before the Initial had
  // even arrived.
  ASSERT_TRUE(target.wait_for_connections(1));
  EXPECT_TRUE(target.wait_for_connections(0));
}

// Replies without connection state stay within their budget however many probes arrive.
TEST(StatelessReplyTest, VersionNegotiationAndResetsAreRateBounded) {
  const auto version_probe = [] {
    std::vector<std::uint8_t> p(1200, 0);
    // A long header with version 0x1a2a3a4a, which has the ?a?a?a?a form that QUIC reserves for
    // forcing version negotiation. Then come length 8 and the destination ID 1 to 8, and length 8
    // for a source ID that is left as zeros. The probe has the full 1200 bytes because a server
    // may ignore an unknown version in a smaller datagram.
    const std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8};
    std::copy(std::begin(head), std::end(head), p.begin());
    return p;
  };
  const auto reset_probe = [] {
    // A stateless reset should be shorter than the packet that causes it, so the probe needs
    // enough length to draw one.
    std::vector<std::uint8_t> p(100, 0x5c);
    p[0] = 0x40;  // short header, unknown 16-byte destination ID
    return p;
  };
  struct Row {
    const char* name;
    std::vector<std::uint8_t> probe;
  };
  const Row rows[] = {{"version negotiation", version_probe()}, {"stateless reset", reset_probe()}};
  constexpr int kProbes = 600;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new server for each row, so the second kind of probe does not start on a budget that the
    // first has spent.
    Target target;
    RawSocket prober(loopback(2));
    for (int i = 0; i < kProbes; ++i) prober.send_to(target.address(), row.probe);
    // Counting ends at the first 300 ms without a reply, so it takes in the replies already queued
    // on the socket.
    int replies = 0;
    while (replies < kProbes && prober.receive(300ms)) ++replies;
    // No reply at all would mean that the probe never reached the limited path, and the upper
    // bound would then prove nothing.
    EXPECT_GT(replies, 0);
    // Anything under 300 replies to 600 probes passes. The wide margin leaves room for the budget
    // to refill while the probes are still going out.
    EXPECT_LT(replies, kProbes / 2);
  }
}

}  // namespace
}  // namespace zor::quic::testing
