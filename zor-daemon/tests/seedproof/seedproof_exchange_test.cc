// Whole seed-proof exchanges between two loopback endpoints: run_seed_proof on both sides of one
// real QUIC connection at once, with recorded handler callables.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "seedproof/seedproof_codec.h"
#include "support/quic_loopback.h"
#include "zor/daemon/seedproof/seed_proof_exchange.h"

namespace zor::daemon {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::mesh::MeshRole;
using store::Json;
using testing::bind_node;
using testing::connect_pair;
using testing::IoRunner;
using testing::QuicNode;

// Runs both roles of the seed proof against each other and checks what each returns and which
// handlers it calls. A test describes two Side values; exchange() connects the nodes, turns each
// Side into handlers through bundle_for, runs both coroutines together and leaves the recorded
// calls in dialer_calls_ and acceptor_calls_. Those recorders are replaced on every run, so a test
// has to read them before it calls exchange() again. Seeds are 20 equal bytes, so two seeds match
// exactly when their fill values do.
Bytes seed(std::uint8_t fill) { return Bytes(20, fill); }

// `previous` is the seed of an earlier epoch. Giving it is what lets a membership recognise a peer
// that has not yet moved to the current seed.
SubnetMembership member(std::string name, Bytes current, std::uint64_t epoch,
                        std::optional<PreviousSeed> previous = std::nullopt) {
  return SubnetMembership{.name = std::move(name),
                          .seed = std::move(current),
                          .previous = std::move(previous),
                          .epoch = epoch};
}

// Only the key and the subnet vary, because those are the two values the tests look at when a
// roster arrives.
store::RosterEntry roster_member(std::string pubkey, std::string subnet) {
  return store::RosterEntry{.pubkey_hex = std::move(pubkey),
                            .subnet = std::move(subnet),
                            .label = "",
                            .machine_id = "",
                            .address = std::nullopt,
                            .last_seen = "1",
                            .lease_epoch = 1};
}

// One node's part in an exchange.
struct Side {
  // The tests fill this struct by position, so the order of the fields matters: memberships,
  // bundle flag, verdicts, roster.
  std::vector<SubnetMembership> memberships;
  bool with_bundle = true;
  std::map<std::string, RevocationVerdict> verdicts = {};  // NotRevoked for any other subnet
  RosterSnapshot roster = {};                              // what its provider returns
};

// What one node's callables saw, in call order.
struct Calls {
  // Held by every callable while it records. The tests read the fields without it, after
  // exchange() has returned and both sides are finished.
  std::mutex mutex;
  std::vector<std::string> order;  // "provider", "sink", "adopt"
  // Pairs of subnet and peer key in hex. Revocation checks are kept here and not in `order`, so
  // `order` shows the roster and seed steps alone.
  std::vector<std::pair<std::string, std::string>> checks;
  std::vector<StringSet> provider_proven;
  std::vector<Json> provider_address;
  std::vector<RosterSnapshot> sunk;
  std::vector<SeedPushEntry> adopted;
};

// Each callable holds its own shared pointer to the recorder, so the recorder lives as long as any
// copy of the bundle. Without a bundle the side runs with no handlers, and its recorder stays
// empty.
std::optional<HandlerBundle> bundle_for(const Side& side, const std::shared_ptr<Calls>& calls) {
  if (!side.with_bundle) return std::nullopt;
  HandlerBundle bundle;
  // Returns the full roster whatever `proven` holds. If a sink then sees fewer entries, the
  // exchange removed them, not this provider.
  bundle.roster_provider = share_callable<RosterProvider>(
      [calls, roster = side.roster](const StringSet& proven, const Json& own_address) {
        std::lock_guard lock(calls->mutex);
        calls->order.push_back("provider");
        calls->provider_proven.push_back(proven);
        calls->provider_address.push_back(own_address);
        return roster;
      });
  bundle.roster_sink = share_callable<RosterSink>([calls](RosterSnapshot snapshot) {
    std::lock_guard lock(calls->mutex);
    calls->order.push_back("sink");
    calls->sunk.push_back(std::move(snapshot));
  });
  // Looks up with find, so a subnet without a set verdict counts as NotRevoked and the map stays
  // as it was.
  bundle.is_revoked = share_callable<RevokedCheck>(
      [calls, verdicts = side.verdicts](const std::string& subnet, const std::string& peer) {
        std::lock_guard lock(calls->mutex);
        calls->checks.emplace_back(subnet, peer);
        auto found = verdicts.find(subnet);
        return found == verdicts.end() ? RevocationVerdict::NotRevoked : found->second;
      });
  bundle.adopt_seed = share_callable<SeedAdopter>(
      [calls](const std::string& subnet, const Bytes& seed, std::uint64_t epoch) {
        std::lock_guard lock(calls->mutex);
        calls->order.push_back("adopt");
        calls->adopted.push_back(SeedPushEntry{subnet, seed, epoch});
      });
  return bundle;
}

// Gives key and subnet together, such as "a1@home", so one comparison shows both whose entry
// arrived and for which subnet.
std::vector<std::string> subnets_of(const std::vector<store::RosterEntry>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.pubkey_hex + "@" + m.subnet);
  return out;
}

class SeedProofExchangeTest : public ::testing::Test {
 protected:
  // No value and an empty set are different outcomes. The first means the peer was accepted for no
  // subnet; the second, that it was accepted but proved no current seed, as when it is one epoch
  // behind.
  struct Results {
    std::optional<StringSet> dialer;
    std::optional<StringSet> acceptor;
  };

  // Runs one exchange on a new connection; the calls of this run replace the previous ones. With
  // `close_after_dial` the dialing side closes the connection once its exchange is over, as a
  // host does after a failed dial.
  Results exchange(const Side& dialer, const Side& acceptor, bool close_after_dial = false) {
    // New recorders for each run, so one case in a loop never sees the calls of the case before
    // it.
    dialer_calls_ = std::make_shared<Calls>();
    acceptor_calls_ = std::make_shared<Calls>();
    Results results;
    runtime_.run([&]() -> asio::awaitable<void> {
      auto pair = co_await connect_pair(dialer_node_, acceptor_node_);
      CO_ASSERT(pair);
      // The bundles are locals of this coroutine, which stays suspended until both exchanges have
      // ended, so they outlive their use on either side.
      auto dialer_bundle = bundle_for(dialer, dialer_calls_);
      auto acceptor_bundle = bundle_for(acceptor, acceptor_calls_);
      // The closure is kept in a named variable because a coroutine lambda reaches its captures
      // through the closure object. The awaitable starts running only when awaited, by which time
      // a temporary closure would be gone.
      auto dial_and_close = [&]() -> asio::awaitable<std::optional<StringSet>> {
        auto result = co_await run_seed_proof(pair->dialer, dialer_node_.key.public_key(),
                                              acceptor_node_.key.public_key(), MeshRole::Dialer,
                                              dialer.memberships, dialer_bundle, kDialerAddress);
        // When the dialer stops before sending anything, this close is what tells the waiting
        // acceptor that nothing will come.
        if (close_after_dial) pair->dialer.close(0, "");
        co_return result;
      };
      auto dialing = dial_and_close();
      auto accepting = run_seed_proof(pair->acceptor, acceptor_node_.key.public_key(),
                                      dialer_node_.key.public_key(), MeshRole::Acceptor,
                                      acceptor.memberships, acceptor_bundle, kAcceptorAddress);
      // Starts both sides and waits for both to finish. Awaiting one after the other would stall,
      // since each side needs messages from its peer. The results come in operand order, dialer
      // first.
      auto both = co_await (std::move(dialing) && std::move(accepting));
      results = {std::move(std::get<0>(both)), std::move(std::get<1>(both))};
    });
    return results;
  }

  std::string dialer_id() const { return dialer_node_.key.public_key().to_hex(); }
  std::string acceptor_id() const { return acceptor_node_.key.public_key().to_hex(); }

  // The two addresses differ, one an object and one a JSON null, so a provider that was handed the
  // other side's address would show up.
  const Json kDialerAddress = Json::parse(R"({"id": "dialer", "addrs": ["127.0.0.1:1"]})");
  const Json kAcceptorAddress = Json(nullptr);
  // Must be declared before the nodes, whose initialisers ask it for an executor. Members are
  // destroyed in reverse order, so the nodes also go first.
  IoRunner runtime_;
  QuicNode dialer_node_ = bind_node(runtime_.executor());
  QuicNode acceptor_node_ = bind_node(runtime_.executor());
  // Null until exchange() has run once.
  std::shared_ptr<Calls> dialer_calls_;
  std::shared_ptr<Calls> acceptor_calls_;
};

TEST_F(SeedProofExchangeTest, OutcomesOnBothSides) {
  // A member at seed(2), epoch 2 with prev1 still recognises a peer at seed(1), epoch 1. One at
  // seed(3), epoch 3 with prev2 does not, since it remembers just one seed back.
  const PreviousSeed prev1{seed(1), 1};
  const PreviousSeed prev2{seed(2), 2};
  const std::vector<SeedPushEntry> none;
  const struct {
    const char* name;
    Side dialer;
    Side acceptor;
    // Each result is that side's view of its peer, so the two can differ. With the dialer at epoch
    // 1 and the acceptor at epoch 2, the dialer sees its own current seed proved and returns
    // "home", while the acceptor sees an old seed proved and returns an empty set.
    std::optional<StringSet> dialer_result;
    std::optional<StringSet> acceptor_result;
    // Adoption goes to the side that is behind. It needs a bundle on both sides, and no push
    // follows when the verdict on the peer is Revoked or CurrentOnly.
    std::vector<SeedPushEntry> dialer_adopted;
    std::vector<SeedPushEntry> acceptor_adopted;
  } cases[] = {
      {"same epoch, same seed",
       {{member("home", seed(1), 1)}},
       {{member("home", seed(1), 1)}},
       StringSet{"home"},
       StringSet{"home"},
       none,
       none},
      {"dialer one epoch behind",
       {{member("home", seed(1), 1)}},
       {{member("home", seed(2), 2, prev1)}},
       StringSet{"home"},
       StringSet{},
       {{"home", seed(2), 2}},
       none},
      {"acceptor one epoch behind",
       {{member("home", seed(2), 2, prev1)}},
       {{member("home", seed(1), 1)}},
       StringSet{},
       StringSet{"home"},
       none,
       {{"home", seed(2), 2}}},
      {"dialer two epochs behind",
       {{member("home", seed(1), 1)}},
       {{member("home", seed(3), 3, prev2)}},
       std::nullopt,
       std::nullopt,
       none,
       none},
      {"acceptor revokes the dialer",
       {{member("home", seed(1), 1)}},
       {{member("home", seed(1), 1)}, true, {{"home", RevocationVerdict::Revoked}}},
       StringSet{"home"},
       std::nullopt,
       none,
       none},
      {"revoked peer one epoch behind is pushed nothing",
       {{member("home", seed(1), 1)}},
       {{member("home", seed(2), 2, prev1)}, true, {{"home", RevocationVerdict::Revoked}}},
       StringSet{"home"},
       std::nullopt,
       none,
       none},
      {"current-only peer proving the current seed",
       {{member("home", seed(1), 1)}, true, {{"home", RevocationVerdict::CurrentOnly}}},
       {{member("home", seed(1), 1)}},
       StringSet{"home"},
       StringSet{"home"},
       none,
       none},
      {"current-only peer one epoch behind is pushed nothing",
       {{member("home", seed(1), 1)}},
       {{member("home", seed(2), 2, prev1)}, true, {{"home", RevocationVerdict::CurrentOnly}}},
       StringSet{"home"},
       std::nullopt,
       none,
       none},
      {"no bundle on the pushing side",
       {{member("home", seed(1), 1)}},
       {{member("home", seed(2), 2, prev1)}, false},
       StringSet{"home"},
       StringSet{},
       none,
       none},
      {"no bundle on the side behind",
       {{member("home", seed(1), 1)}, false},
       {{member("home", seed(2), 2, prev1)}},
       StringSet{"home"},
       StringSet{},
       none,
       none},
      {"no bundle on either side",
       {{member("home", seed(1), 1)}, false},
       {{member("home", seed(2), 2, prev1)}, false},
       StringSet{"home"},
       StringSet{},
       none,
       none},
      {"dialer lists a subnet twice, the later membership counts",
       {{member("b", seed(9), 1), member("a", seed(1), 1), member("b", seed(2), 1)}},
       {{member("a", seed(1), 1), member("b", seed(2), 1)}},
       StringSet{"a", "b"},
       StringSet{"a", "b"},
       none,
       none},
      {"proven, behind and far behind subnets together",
       {{member("home", seed(1), 1), member("work", seed(5), 2, PreviousSeed{seed(4), 1}),
         member("old", seed(6), 1)}},
       {{member("extra", seed(9), 1), member("home", seed(1), 1), member("work", seed(4), 1),
         member("old", seed(8), 3, PreviousSeed{seed(7), 2})}},
       StringSet{"home"},
       StringSet{"home", "work"},
       none,
       {{"work", seed(5), 2}}},
      {"dialer holds no subnet",
       {{}},
       {{member("home", seed(1), 1)}},
       std::nullopt,
       std::nullopt,
       none,
       none},
      {"no subnet in common",
       {{member("home", seed(1), 1)}},
       {{member("work", seed(1), 1)}},
       std::nullopt,
       std::nullopt,
       none,
       none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Results got = exchange(c.dialer, c.acceptor);
    EXPECT_EQ(got.dialer, c.dialer_result);
    EXPECT_EQ(got.acceptor, c.acceptor_result);
    EXPECT_EQ(dialer_calls_->adopted, c.dialer_adopted);
    EXPECT_EQ(acceptor_calls_->adopted, c.acceptor_adopted);
  }
}

TEST_F(SeedProofExchangeTest, CommonListIsByteOrderedWithoutDuplicatesOnBothSides) {
  // "beta" is listed twice, and "delta" has no counterpart on the other side, just as "gamma" has
  // none here. Neither of those two may lead to a revocation check.
  const Side dialer{{member("beta", seed(2), 1), member("alpha", seed(1), 1),
                     member("Zeta", seed(3), 1), member("beta", seed(2), 1),
                     member("delta", seed(4), 1)}};
  const Side acceptor{{member("gamma", seed(5), 1), member("beta", seed(2), 1),
                       member("alpha", seed(1), 1), member("Zeta", seed(3), 1)}};
  const Results got = exchange(dialer, acceptor);
  EXPECT_EQ(got.dialer, (StringSet{"Zeta", "alpha", "beta"}));
  EXPECT_EQ(got.acceptor, (StringSet{"Zeta", "alpha", "beta"}));
  // Capitals sort first by byte value: 'Z' is 0x5a and 'a' is 0x61. A vector is used because
  // comparing sets would say nothing about the order of the checks.
  const std::vector<std::string> order{"Zeta", "alpha", "beta"};
  std::vector<std::pair<std::string, std::string>> dialer_checks, acceptor_checks;
  for (const std::string& name : order) {
    dialer_checks.emplace_back(name, acceptor_id());
    acceptor_checks.emplace_back(name, dialer_id());
  }
  EXPECT_EQ(dialer_calls_->checks, dialer_checks);
  EXPECT_EQ(acceptor_calls_->checks, acceptor_checks);
}

TEST_F(SeedProofExchangeTest, HelloTooLargeForAFrameIsNeverSentAndBothSidesEndWithout) {
  Side dialer;
  // The names come to 70130 bytes: ten of 1001 and sixty of 1002. The number at the end keeps them
  // distinct, as the letter repeats after 26.
  for (int i = 0; i < 70; ++i) {
    dialer.memberships.push_back(
        member(std::string(1000, 'a' + i % 26) + std::to_string(i), seed(1), 1));
  }
  // Shared by both sides with the same seed, so the exchange would succeed if the size did not
  // stop it.
  dialer.memberships.push_back(member("home", seed(1), 1));
  const Results got = exchange(dialer, {{member("home", seed(1), 1)}}, /*close_after_dial=*/true);
  EXPECT_EQ(got.dialer, std::nullopt);
  EXPECT_EQ(got.acceptor, std::nullopt);
  // No checks on either side shows that the exchange ended before a common list was worked out.
  EXPECT_TRUE(dialer_calls_->checks.empty());
  EXPECT_TRUE(acceptor_calls_->checks.empty());
}

TEST_F(SeedProofExchangeTest, RevocationIsAskedEvenWhenNothingMatched) {
  // Same name and epoch but different seeds: the subnet is in common, yet neither proof can match.
  const Results got = exchange({{member("home", seed(1), 1)}}, {{member("home", seed(7), 1)}});
  EXPECT_EQ(got.dialer, std::nullopt);
  EXPECT_EQ(got.acceptor, std::nullopt);
  // One check per side for the one common name, made even though the peer goes on to be accepted
  // for nothing.
  EXPECT_EQ(dialer_calls_->checks.size(), 1u);
  EXPECT_EQ(acceptor_calls_->checks.size(), 1u);
}

TEST_F(SeedProofExchangeTest, RostersAndSeedsPassOnlyForSubnetsTheSenderProved) {
  const PreviousSeed prev{seed(1), 1};
  // The dialer is behind in both subnets; it accepts the acceptor in "home" only.
  Side dialer{{member("home", seed(1), 1), member("work", seed(1), 1)},
              true,
              {{"work", RevocationVerdict::Revoked}},
              {{roster_member("d1", "home"), roster_member("d2", "work")},
               {{"d3", "home", "5"}, {"d4", "work", "6"}}}};
  // "a3" belongs to a subnet that neither side holds, and "a2" and "a4" to one in which the dialer
  // rejects the acceptor, so none of them may reach the dialer's sink.
  Side acceptor{
      {member("home", seed(2), 2, prev), member("work", seed(3), 2, prev)},
      true,
      {},
      {{roster_member("a1", "home"), roster_member("a2", "work"), roster_member("a3", "elsewhere")},
       {{"a4", "work", "7"}, {"a5", "home", "8"}}}};
  const Results got = exchange(dialer, acceptor);
  // The acceptor also knew the dialer's seed for "work", but the Revoked verdict takes that subnet
  // out of the dialer's result.
  EXPECT_EQ(got.dialer, (StringSet{"home"}));
  EXPECT_EQ(got.acceptor, StringSet{});

  // The acceptor pushed both subnets; the dialer took the one it proved.
  EXPECT_EQ(dialer_calls_->adopted, (std::vector<SeedPushEntry>{{"home", seed(2), 2}}));
  // The two roles run the roster step in opposite order: the dialer provides first and then
  // receives, while the acceptor receives first and then provides. Seeds are adopted after the
  // rosters have passed.
  EXPECT_EQ(dialer_calls_->order, (std::vector<std::string>{"provider", "sink", "adopt"}));
  EXPECT_EQ(dialer_calls_->provider_proven, (std::vector<StringSet>{{"home"}}));
  EXPECT_EQ(dialer_calls_->provider_address, std::vector<Json>{kDialerAddress});
  ASSERT_EQ(dialer_calls_->sunk.size(), 1u);
  // What reaches the sink is limited to the dialer's own result, "home", for members and
  // tombstones alike.
  EXPECT_EQ(subnets_of(dialer_calls_->sunk[0].members), (std::vector<std::string>{"a1@home"}));
  ASSERT_EQ(dialer_calls_->sunk[0].tombstones.size(), 1u);
  EXPECT_EQ(dialer_calls_->sunk[0].tombstones[0].pubkey_hex, "a5");

  // The acceptor proved nothing, so it passes on nothing, but its sink is still called.
  EXPECT_TRUE(acceptor_calls_->adopted.empty());
  EXPECT_EQ(acceptor_calls_->order, (std::vector<std::string>{"sink", "provider"}));
  // Called once, with an empty set: being one epoch behind does not count as proven, though it is
  // enough for a seed push.
  EXPECT_EQ(acceptor_calls_->provider_proven, (std::vector<StringSet>{{}}));
  EXPECT_EQ(acceptor_calls_->provider_address, std::vector<Json>{kAcceptorAddress});
  ASSERT_EQ(acceptor_calls_->sunk.size(), 1u);
  EXPECT_TRUE(acceptor_calls_->sunk[0].members.empty());
  EXPECT_TRUE(acceptor_calls_->sunk[0].tombstones.empty());
}

TEST_F(SeedProofExchangeTest, RosterTooLargeForAFrameGoesEmptyAndTheSeedPushStillHappens) {
  store::RosterEntry huge = roster_member("d1", "home");
  // The label alone is as long as a whole frame, so the counts and other fields take the payload
  // over the limit.
  huge.label = std::string(SEEDPROOF_FRAME_MAX, 'x');
  const Side dialer{{member("home", seed(1), 1)}, true, {}, {{huge}, {}}};
  const Side acceptor{{member("home", seed(2), 2, PreviousSeed{seed(1), 1})},
                      true,
                      {},
                      {{roster_member("a1", "home")}, {}}};
  const Results got = exchange(dialer, acceptor);
  EXPECT_EQ(got.dialer, (StringSet{"home"}));
  EXPECT_EQ(got.acceptor, StringSet{});
  // The oversized roster does not end the exchange: the acceptor's roster and the new seed still
  // reach the dialer.
  EXPECT_EQ(dialer_calls_->adopted, (std::vector<SeedPushEntry>{{"home", seed(2), 2}}));
  ASSERT_EQ(dialer_calls_->sunk.size(), 1u);
  EXPECT_EQ(subnets_of(dialer_calls_->sunk[0].members), (std::vector<std::string>{"a1@home"}));
  ASSERT_EQ(acceptor_calls_->sunk.size(), 1u);
  EXPECT_TRUE(acceptor_calls_->sunk[0].members.empty());
}

TEST_F(SeedProofExchangeTest, SideWithoutBundleCallsNothingAndItsPeerCallsNoSinkOrAdopter) {
  const Side dialer{{member("home", seed(1), 1)}, true, {}, {{roster_member("d1", "home")}, {}}};
  // Holds a newer seed that the dialer lacks, so a push would be due if this side had a bundle.
  const Side acceptor{{member("home", seed(2), 2, PreviousSeed{seed(1), 1})}, false};
  const Results got = exchange(dialer, acceptor);
  EXPECT_EQ(got.dialer, (StringSet{"home"}));
  EXPECT_EQ(got.acceptor, StringSet{});
  // The dialer has handlers and asks its provider, but no roster or push comes back, so neither
  // its sink nor its adopter runs.
  EXPECT_EQ(dialer_calls_->order, (std::vector<std::string>{"provider"}));
  EXPECT_EQ(dialer_calls_->checks.size(), 1u);
  // The proof itself needs no handlers: this side still returned a result above, without asking
  // about revocation.
  EXPECT_TRUE(acceptor_calls_->order.empty());
  EXPECT_TRUE(acceptor_calls_->checks.empty());
}

}  // namespace
}  // namespace zor::daemon
