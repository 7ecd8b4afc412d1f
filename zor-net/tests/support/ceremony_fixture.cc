/*
 * Runs both sides of a pairing in one process, over a real QUIC connection between two loopback
 * endpoints. SetUp gives the accepting node its subnets, roster and endpoints; run_ceremony wraps
 * a script as a joiner body, and run_ceremony_with drives it against accept_pairing and gathers
 * both results in a CeremonyRun. The stores and the rate limiter belong to the fixture, so
 * ceremonies run within one test share them. The free functions below build expected values and
 * turn outcomes into short comparable text.
 */
#include "support/ceremony_fixture.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <tuple>
#include <utility>

#include "zor/net/pairing/ntp.h"
#include "zor/net/pairing/totp.h"

namespace zor::net::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// Each text is 40 hex digits, a 20-byte seed. SetUp stores these same constants, and seed_of
// parses them, so node and joiner compute codes from equal seeds.
constexpr std::string_view kHomeSeedHex = "00112233445566778899AABBCCDDEEFF01234567";
constexpr std::string_view kQuietSeedHex = "a0a1a2a3a4a5a6a7a8a9b0b1b2b3b4b5b6b7b8b9";
constexpr std::string_view kCrowdSeedHex = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";

store::SubnetRecord held_subnet(std::string name, std::string_view seed_hex, std::uint64_t epoch) {
  store::SubnetRecord record;
  record.name = std::move(name);
  record.seed_hex = std::string(seed_hex);
  record.epoch = epoch;
  record.created = "1700000000";
  return record;
}

// As long as a 32-byte key in hex, but made of one repeated digit, so the entries are easy to tell
// apart in a failure.
std::string hex_of(char c) { return std::string(64, c); }

}  // namespace

void CeremonyTest::SetUpTestSuite() {
  // Ceremonies take their time from the test; nothing may ask a public time server.
  pairing::set_ntp_enabled(false);
}

void CeremonyTest::SetUp() {
  subnets_.subnets = {
      held_subnet("home", kHomeSeedHex, kHomeEpoch), held_subnet("quiet", kQuietSeedHex, 2),
      held_subnet("broken", "not a seed", 3), held_subnet("crowd", kCrowdSeedHex, 1)};
  roster_.members = {roster_member("home", hex_of('a'), "node-a"),
                     roster_member("elsewhere", hex_of('e'), "stranger"),
                     roster_member("home", hex_of('c'), "node-c")};
  // Leaves "node-c" without an address, so the home roster covers a member with one and a member
  // without.
  roster_.members[2].address.reset();
  roster_.tombstones = {
      {.pubkey_hex = hex_of('d'), .subnet = "home", .stamp = "1700000000123"},
      {.pubkey_hex = hex_of('f'), .subnet = "elsewhere", .stamp = "1700000000456"}};

  acceptor_ = bind_test_endpoint(runtime_.executor(), acceptor_key_, {std::string(kPairAlpn)});
  // The joiner offers no protocols because it only dials; the one it wants is named in connect.
  joiner_ = bind_test_endpoint(runtime_.executor(), joiner_key_, {});
  // bind_test_endpoint returns null on failure. A fatal failure in SetUp makes GoogleTest skip the
  // test body, which would otherwise use the null endpoints.
  ASSERT_TRUE(acceptor_ && joiner_);
}

CeremonyRun CeremonyTest::run_ceremony(JoinerScript script, std::uint64_t now) {
  const proto::NodePublicKey own_key = joiner_key_.public_key();
  // Captures by value: run_ceremony_with holds this function object until it returns, so the key
  // and script outlive the joiner coroutine that reads them.
  return run_ceremony_with(
      [own_key, script = std::move(script)](quic::Connection connection) {
        return play_joiner(std::move(connection), own_key, script);
      },
      now);
}

CeremonyRun CeremonyTest::run_ceremony_with(JoinerBody joiner, std::uint64_t now) {
  CeremonyRun run;
  runtime_.run([&]() -> asio::awaitable<void> {
    auto dialed = co_await joiner_->connect(peer_address_of(*acceptor_), std::string(kPairAlpn));
    CO_ASSERT_OK(dialed);
    auto accepted = co_await acceptor_->accept();
    CO_ASSERT_OK(accepted);
    auto accepting = [&]() -> asio::awaitable<void> {
      // The result stays empty until accept_pairing returns, which lets result_text tell a
      // ceremony that never finished from one that failed.
      run.result.emplace(co_await pairing::accept_pairing(*accepted, acceptor_key_.public_key(),
                                                          subnets_, roster_, limiter_, now));
    };
    auto joining = [&]() -> asio::awaitable<void> { run.joiner = co_await joiner(*dialed); };
    // The two sides must run together, since each waits for messages from the other; awaiting them
    // one after the other would hang. The operator finishes when both have, and an exception from
    // one cancels the other.
    co_await (accepting() && joining());
  });
  return run;
}

JoinerScript CeremonyTest::honest_script(std::string subnet, std::int64_t step_offset) const {
  // A negative offset works through unsigned wraparound: -1 becomes 2^64 - 1, and adding that
  // gives step - 1.
  const std::uint64_t step = pairing::totp_step(kNow) + static_cast<std::uint64_t>(step_offset);
  JoinerScript script;
  // Must come before the move below, because seed_of still reads the subnet name.
  script.password = joiner_code(seed_of(subnet), step);
  script.subnet = std::move(subnet);
  script.step = step;
  script.intro = pairing::JoinerIntro{"joiner-box", "machine-42"};
  return script;
}

const pairing::SubnetSeed& CeremonyTest::seed_of(std::string_view subnet) const {
  // Parsed on first use and kept for the life of the program, so the returned references stay
  // valid between tests.
  static const pairing::SubnetSeed home = *store::parse_seed_hex(kHomeSeedHex);
  static const pairing::SubnetSeed quiet = *store::parse_seed_hex(kQuietSeedHex);
  static const pairing::SubnetSeed crowd = *store::parse_seed_hex(kCrowdSeedHex);
  // A subnet without a usable seed gets the home code: the joiner only needs some code.
  if (subnet == "quiet") return quiet;
  if (subnet == "crowd") return crowd;
  return home;
}

std::string joiner_code(const pairing::SubnetSeed& seed, std::uint64_t step) {
  char text[16];
  // Pads with leading zeros, so a code of 1234 becomes "001234".
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(pairing::hotp(seed, step, 6)));
  return text;
}

std::string summary(const std::vector<pairing::PairMessage>& received) {
  std::string out;
  for (const pairing::PairMessage& message : received) {
    if (!out.empty()) out += ' ';
    out += pairing::pair_kind_name(message);
    if (const auto* abort = message.get_if<pairing::PairMessage::Abort>()) {
      out += "(" + std::to_string(abort->reason) + "," + std::to_string(abort->value) + ")";
    } else if (const auto* done = message.get_if<pairing::PairMessage::Done>()) {
      out += done->ok ? "(true)" : "(false)";
    }
  }
  return out;
}

std::string result_text(const CeremonyRun& run) {
  if (!run.result) return "no result";
  if (*run.result) return "ok";
  return run.result->error().to_string();
}

store::RosterEntry roster_member(std::string subnet, std::string pubkey_hex, std::string label) {
  store::RosterEntry entry;
  entry.subnet = std::move(subnet);
  entry.pubkey_hex = std::move(pubkey_hex);
  entry.label = std::move(label);
  // Reads entry.label, not the parameter, which was moved from just above.
  entry.machine_id = "machine-of-" + entry.label;
  entry.address = store::Json::parse(R"({"id":"ab","addrs":["127.0.0.1:4000"]})");
  entry.last_seen = "1700000000";
  entry.lease_epoch = 6;
  return entry;
}

std::vector<store::RosterEntry> without_subnet(std::vector<store::RosterEntry> members) {
  // The vector was passed by value, so the caller's entries keep their subnet.
  for (store::RosterEntry& entry : members) entry.subnet.clear();
  return members;
}

std::vector<store::Tombstone> without_subnet(std::vector<store::Tombstone> tombstones) {
  for (store::Tombstone& t : tombstones) t.subnet.clear();
  return tombstones;
}

bool same_entries(const std::vector<store::RosterEntry>& a,
                  const std::vector<store::RosterEntry>& b) {
  auto fields = [](const store::RosterEntry& e) {
    // Ties references rather than copies; they last for the comparison, as both vectors outlive
    // it.
    return std::tie(e.pubkey_hex, e.subnet, e.label, e.machine_id, e.address, e.last_seen,
                    e.lease_epoch);
  };
  // Checked first so that b[i] stays in range. Order counts: equal entries in another sequence
  // compare as different.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fields(a[i]) != fields(b[i])) return false;
  }
  return true;
}

bool same_tombstones(const std::vector<store::Tombstone>& a,
                     const std::vector<store::Tombstone>& b) {
  auto fields = [](const store::Tombstone& t) { return std::tie(t.pubkey_hex, t.subnet, t.stamp); };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fields(a[i]) != fields(b[i])) return false;
  }
  return true;
}

}  // namespace zor::net::testing
