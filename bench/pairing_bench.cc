// A whole pairing ceremony over loopback QUIC: accept_pairing on the node's side against the
// test joiner, from the joiner opening its stream until both sides are done (Hello, Announce,
// Spake1, Spake2, Confirm, Done and Seed with a 10-member roster); median of 50 ceremonies, each
// on a connection of its own made beforehand (connect_ms is the handshake's figure).
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "figures.h"
#include "zor/net/endpoint.h"
#include "zor/net/pairing/ceremony.h"
#include "zor/net/pairing/totp.h"
#include "zor/store/roster_store.h"
#include "zor/store/subnet_store.h"
#include "zor/testkit/joiner_driver.h"

namespace zor::bench {
namespace {

using namespace asio::experimental::awaitable_operators;
namespace pairing = net::pairing;

constexpr int kCeremonies = 50;
// These run first and their times are dropped, so 55 ceremonies give 50 samples.
constexpr int kWarmUpCeremonies = 5;
// At most 10, because each member's key repeats one digit of "0123456789" and an eleventh would
// read the string's terminator.
constexpr std::size_t kRosterMembers = 10;
constexpr const char* kPairProtocol = "zor-core/pair/0";
constexpr const char* kSubnetName = "home";
constexpr const char* kSeedHex = "00112233445566778899aabbccddeeff01234567";
constexpr std::uint64_t kEpoch = 7;
// One fixed time for both sides: the acceptor receives it as its clock, and the joiner's step and
// password derive from it, so the two agree however long the run takes.
constexpr std::uint64_t kNow = 1'700'000'010;

struct Node {
  proto::NodeKey key = proto::NodeKey::generate();
  std::shared_ptr<quic::Endpoint> endpoint;
};

// An empty protocols list serves a node that only dials, as the joiner does.
Node bind_node(asio::io_context& io, std::vector<std::string> protocols) {
  Node node;
  auto endpoint = net::bind_endpoint(io.get_executor(), node.key, net::RelayMode::Disabled(), true,
                                     std::move(protocols), net::BindMode::Loopback());
  if (!endpoint) fail("bind_endpoint", endpoint.error().to_string());
  node.endpoint = std::move(*endpoint);
  return node;
}

// One acceptor serves the whole run: the same stores and rate limiter are handed to every
// ceremony, warm-up included.
struct Acceptor {
  Node node;
  store::SubnetStore subnets;
  store::RosterStore roster;
  pairing::PairRateLimiter limiter;
};

asio::awaitable<std::optional<pairing::PairingOutcome>> accepting(Acceptor& acceptor,
                                                                  quic::Connection conn) {
  auto outcome =
      co_await pairing::accept_pairing(std::move(conn), acceptor.node.key.public_key(),
                                       acceptor.subnets, acceptor.roster, acceptor.limiter, kNow);
  if (!outcome) fail("accept_pairing", outcome.error().to_string());
  co_return std::move(*outcome);
}

// The stream is opened here, so opening it falls inside the time that ceremony measures.
asio::awaitable<testkit::JoinerResult> joining(quic::Connection conn, testkit::JoinerPlan plan) {
  auto stream = co_await conn.open_bi();
  if (!stream) fail("open_bi", stream.error().message());
  auto result = co_await testkit::run_test_joiner(stream->send, stream->recv, std::move(plan));
  stream->send.finish();
  co_return result;
}

// One ceremony on a new connection; the milliseconds it took.
asio::awaitable<double> ceremony(Acceptor& acceptor, Node& joiner, testkit::JoinerPlan plan) {
  auto dialled = co_await net::connect_endpoint(
      joiner.endpoint, net::endpoint_addr(*acceptor.node.endpoint), kPairProtocol);
  if (!dialled) fail("connect", dialled.error().to_string());
  // connect has already returned and ceremonies run one after another, so the connection taken
  // here is the one just dialled.
  auto accepted = co_await acceptor.node.endpoint->accept();
  if (!accepted) fail("accept", accepted.error().message());

  const auto start = Clock::now();
  // The two sides must run concurrently, since each waits for messages from the other, and &&
  // resumes once both are done. The dialled handle is passed as a copy because the close below
  // still needs it.
  auto [outcome, joined] =
      co_await (accepting(acceptor, std::move(*accepted)) && joining(*dialled, std::move(plan)));
  // Taken before the check and the close, so that neither counts.
  const double took = ms_since(start);
  if (!outcome || !joined.seed || joined.seed->members.size() != kRosterMembers) {
    fail("pairing", "the ceremony did not hand the joiner its seed and roster");
  }
  dialled->close(0, "");
  co_return took;
}

asio::awaitable<double> median_ceremony_ms(Acceptor& acceptor, Node& joiner) {
  const std::uint64_t step = pairing::totp_step(kNow);
  // The plan is built once and copied into each ceremony. One password fits them all because the
  // step comes from the fixed kNow.
  testkit::JoinerPlan plan{kSubnetName,
                           step,
                           pairing::JoinerIntro{"joiner-box", "machine-42"},
                           pairing::ceremony_password(*store::parse_seed_hex(kSeedHex), step),
                           joiner.key.public_key(),
                           acceptor.node.key.public_key()};
  for (int i = 0; i < kWarmUpCeremonies; ++i) co_await ceremony(acceptor, joiner, plan);
  std::vector<double> samples;
  for (int i = 0; i < kCeremonies; ++i) {
    const double ms = co_await ceremony(acceptor, joiner, plan);
    samples.push_back(ms);
  }
  co_return median(std::move(samples));
}

}  // namespace

void pairing_figure(Report& report) {
  asio::io_context io;
  // Without this guard the threads could find io idle and return from run, and the get() below
  // would then wait forever.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  {
    // The acceptor and the joiner are destroyed at the end of this block, while io still exists
    // and its threads still run.
    Acceptor acceptor{bind_node(io, {kPairProtocol}), {}, {}, {}};
    acceptor.subnets.subnets.push_back(
        {kSubnetName, kSeedHex, kEpoch, std::nullopt, std::nullopt, "1700000000", false});
    for (std::size_t i = 0; i < kRosterMembers; ++i) {
      // Each member gets a 64-character key of its own: for i = 3 it is the digit 3 repeated 64
      // times.
      acceptor.roster.upsert(kSubnetName, std::string(64, "0123456789"[i]), "node", "machine",
                             std::nullopt, "1700000000", kEpoch);
    }
    Node joiner = bind_node(io, {});
    // The calling thread doesn't run io, so it can block in get() without stalling the ceremonies.
    // The wait also keeps both nodes alive for the coroutine, which holds only references to them.
    const double ms = asio::co_spawn(asio::make_strand(io), median_ceremony_ms(acceptor, joiner),
                                     asio::use_future)
                          .get();
    report.add("pairing_ms", ms, "ms");
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace zor::bench
