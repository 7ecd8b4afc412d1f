// Proof contexts, own proofs, matching and judging, with both sides computed in one process.
#include "seedproof/seedproof_judge.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zor::daemon {
namespace {

using net::mesh::MeshRole;
using net::mesh::Nonce;
using net::mesh::ProofEntry;

// Equal fills give equal seeds and different fills give different ones, so the number alone tells
// whether two memberships share a seed.
Bytes seed(std::uint8_t fill) { return Bytes(20, fill); }

// Leaving out the last argument models a node that keeps no earlier seed, so it sends one proof
// entry instead of two.
SubnetMembership member(std::string name, Bytes current, std::uint64_t epoch,
                        std::optional<PreviousSeed> previous = std::nullopt) {
  return SubnetMembership{.name = std::move(name),
                          .seed = std::move(current),
                          .previous = std::move(previous),
                          .epoch = epoch};
}

// Two nodes that met on one connection: the same keys and nonces, each with its own seeds.
class SeedProofJudgeTest : public ::testing::Test {
 protected:
  std::vector<SubnetProofContexts> contexts(const std::vector<SubnetMembership>& memberships,
                                            const std::vector<std::string>& names) {
    // Both sides go through this one call with the dialer's key and nonce ahead of the acceptor's,
    // whichever side is being computed. Swapping either pair gives contexts that no longer match.
    auto built =
        build_proof_contexts(names, make_membership_index(memberships), dialer_.public_key(),
                             acceptor_.public_key(), dialer_nonce_, acceptor_nonce_);
    // EXPECT is used because ASSERT cannot return from a function with a result. If the build
    // failed, callers get an empty list and their at(0) throws, which gtest reports as a failure
    // instead of reading out of bounds.
    EXPECT_TRUE(built.has_value());
    return built.value_or(std::vector<SubnetProofContexts>{});
  }

  // What the dialer holding `membership` sends for it.
  std::vector<ProofEntry> dialer_entries(const SubnetMembership& membership) {
    // One membership and its own name go in, so index 0 is the single context that comes out.
    return own_seed_proofs(contexts({membership}, {membership.name}).at(0), MeshRole::Dialer);
  }

  // How the acceptor holding `own` matches the entries of the dialer holding `peer`.
  PeerProofMatch acceptor_matches(const SubnetMembership& own, const SubnetMembership& peer) {
    // The role names the side that made the entries, not the side checking them, so it stays
    // Dialer although the acceptor is doing the matching.
    return match_peer_proofs(contexts({own}, {own.name}).at(0), dialer_entries(peer),
                             MeshRole::Dialer);
  }

  // Keys and nonces are drawn once per fixture object, and gtest builds a new one for each test.
  // Within a test both sides therefore compute over the same four values.
  proto::NodeKey dialer_ = proto::NodeKey::generate();
  proto::NodeKey acceptor_ = proto::NodeKey::generate();
  Nonce dialer_nonce_ = random_nonce();
  Nonce acceptor_nonce_ = random_nonce();
};

TEST_F(SeedProofJudgeTest, ContextsFollowTheNamesAndNeedEveryName) {
  // The memberships are listed as b, then a, so a result in the order a, b, a can come from the
  // requested names but not from the order they are held in.
  const std::vector<SubnetMembership> held{member("b", seed(2), 1),
                                           member("a", seed(1), 3, PreviousSeed{seed(9), 2})};
  // Asking for the same name twice must give two contexts. Positions matter because received
  // proofs are later paired with contexts by index.
  auto built = contexts(held, {"a", "b", "a"});
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(built[0].subnet, "a");
  EXPECT_EQ(built[0].current.context.epoch, 3u);
  ASSERT_TRUE(built[0].previous.has_value());
  EXPECT_EQ(built[0].previous->context.epoch, 2u);
  // The previous key is derived from the previous seed together with that seed's own epoch, 2, and
  // not with the current epoch, 3.
  EXPECT_EQ(built[0].previous->key.bytes(), net::mesh::derive_mesh_key(seed(9), "a", 2).bytes());
  EXPECT_EQ(built[1].subnet, "b");
  EXPECT_FALSE(built[1].previous.has_value());
  EXPECT_EQ(built[0].current.context.dialer_key, dialer_.public_key());
  EXPECT_EQ(built[0].current.context.acceptor_nonce, acceptor_nonce_);

  // One name that is not held voids the whole build. The context for a is not returned, although a
  // is held.
  EXPECT_FALSE(build_proof_contexts({"a", "c"}, make_membership_index(held), dialer_.public_key(),
                                    acceptor_.public_key(), dialer_nonce_, acceptor_nonce_)
                   .has_value());
}

TEST_F(SeedProofJudgeTest, OwnProofsAreCurrentThenPrevious) {
  const auto without = dialer_entries(member("a", seed(1), 3));
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].epoch, 3u);

  const auto with = dialer_entries(member("a", seed(1), 3, PreviousSeed{seed(9), 2}));
  ASSERT_EQ(with.size(), 2u);
  // Keeping an earlier seed adds an entry at the end and leaves the current one unchanged, so
  // proofs can be compared for equality when built twice from the same context.
  EXPECT_EQ(with[0], without[0]);
  EXPECT_EQ(with[1].epoch, 2u);
  EXPECT_NE(with[1].tag, with[0].tag);
}

// In each case the peer's entries are compared with both own seeds, and the result holds the
// current match first, then the previous. Take own epoch 1 with seed 1 and a peer at epoch 2 that
// still keeps seed 1. The peer sends entries for epochs 2 and 1, and the second matches our
// current seed, giving true, false. With own epochs 3 and 2, a peer that has just epoch 1 matches
// neither.
TEST_F(SeedProofJudgeTest, MatchingAgainstOwnCurrentAndPreviousSeeds) {
  const PreviousSeed prev1{seed(1), 1};
  const PreviousSeed prev2{seed(2), 2};
  const struct {
    const char* name;
    SubnetMembership own;
    SubnetMembership peer;
    PeerProofMatch want;
  } cases[] = {
      {"same seed and epoch", member("a", seed(1), 1), member("a", seed(1), 1), {true, false}},
      {"same, both keep a previous seed",
       member("a", seed(2), 2, prev1),
       member("a", seed(2), 2, prev1),
       {true, true}},
      {"peer one epoch ahead proves current with its previous entry",
       member("a", seed(1), 1),
       member("a", seed(2), 2, prev1),
       {true, false}},
      {"peer one epoch behind proves only the previous seed",
       member("a", seed(2), 2, prev1),
       member("a", seed(1), 1),
       {false, true}},
      {"peer two epochs behind",
       member("a", seed(3), 3, prev2),
       member("a", seed(1), 1),
       {false, false}},
      {"other seed at the same epoch",
       member("a", seed(1), 1),
       member("a", seed(7), 1),
       {false, false}},
      {"same seed under another epoch",
       member("a", seed(1), 1),
       member("a", seed(1), 2),
       {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(acceptor_matches(c.own, c.peer), c.want);
  }
}

// One entry known to match is varied in a single respect per case, so each failure can be put down
// to the epoch, the tag or the role alone.
TEST_F(SeedProofJudgeTest, EntryMatchesOnlyWithItsEpochTagAndRole) {
  const SubnetMembership held = member("a", seed(1), 5);
  const SubnetProofContexts own = contexts({held}, {"a"}).at(0);
  const ProofEntry good = dialer_entries(held).at(0);
  // The unchanged entry has to match first. Otherwise the mismatches below would prove nothing.
  ASSERT_TRUE(match_peer_proofs(own, std::vector{good}, MeshRole::Dialer).current_matched);

  ProofEntry wrong_tag = good;
  // Flipping a single bit must be enough to spoil the match.
  wrong_tag.tag[31] ^= 0x01;
  ProofEntry wrong_epoch = good;
  // The tag is still the right one for epoch 5, but the entry now claims epoch 4, which this side
  // does not hold.
  wrong_epoch.epoch = 4;
  // These tags come from the same keys, nonces and seed, and differ in the role they were made
  // for. A peer that merely sends our own proofs back must not count as proven.
  const std::vector<ProofEntry> acceptor_tag = own_seed_proofs(own, MeshRole::Acceptor);
  const struct {
    const char* name;
    std::vector<ProofEntry> entries;
    MeshRole peer_role;
  } cases[] = {
      {"right epoch, wrong tag", {wrong_tag}, MeshRole::Dialer},
      {"right tag, wrong epoch", {wrong_epoch}, MeshRole::Dialer},
      {"tag of the other role reflected back", acceptor_tag, MeshRole::Dialer},
      {"no entries", {}, MeshRole::Dialer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_peer_proofs(own, c.entries, c.peer_role), (PeerProofMatch{false, false}));
  }
  // Any position serves.
  EXPECT_TRUE(
      match_peer_proofs(own, std::vector{wrong_tag, good}, MeshRole::Dialer).current_matched);
}

// Seed, epoch and subnet agree in each case, so the keys and nonces alone decide. Proofs recorded
// on one connection therefore do not match on another where the acceptor drew a new nonce.
TEST_F(SeedProofJudgeTest, ContextsWithOtherNoncesOrKeyOrderDoNotMatch) {
  const SubnetMembership held = member("a", seed(1), 1);
  const std::vector<ProofEntry> sent = dialer_entries(held);
  const MembershipIndex index = make_membership_index({held});
  const struct {
    const char* name;
    std::optional<std::vector<SubnetProofContexts>> own;
  } cases[] = {
      {"keys swapped", build_proof_contexts({"a"}, index, acceptor_.public_key(),
                                            dialer_.public_key(), dialer_nonce_, acceptor_nonce_)},
      {"nonces swapped",
       build_proof_contexts({"a"}, index, dialer_.public_key(), acceptor_.public_key(),
                            acceptor_nonce_, dialer_nonce_)},
      {"fresh acceptor nonce",
       build_proof_contexts({"a"}, index, dialer_.public_key(), acceptor_.public_key(),
                            dialer_nonce_, random_nonce())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building has to succeed even with swapped or fresh values. The difference shows later, when
    // the tags are compared.
    ASSERT_TRUE(c.own.has_value());
    EXPECT_FALSE(match_peer_proofs(c.own->at(0), sent, MeshRole::Dialer).current_matched);
  }
}

// The first sixteen rows cross no verdict and the three named verdicts with both match flags.
// Having no verdict counts the same as NotRevoked. Revoked ignores every match, while CurrentOnly
// keeps a current match and ignores one that rests on the previous seed alone.
TEST(SeedProofClassTest, VerdictDecidesWhatCounts) {
  using enum SeedProofClass;
  const std::optional<RevocationVerdict> none;
  const struct {
    std::optional<RevocationVerdict> verdict;
    bool current;
    bool previous;
    SeedProofClass want;
  } cases[] = {
      {none, true, false, Proven},
      {none, true, true, Proven},
      {none, false, true, Toveled},
      {none, false, false, Ignored},
      {RevocationVerdict::NotRevoked, true, false, Proven},
      {RevocationVerdict::NotRevoked, true, true, Proven},
      {RevocationVerdict::NotRevoked, false, true, Toveled},
      {RevocationVerdict::NotRevoked, false, false, Ignored},
      {RevocationVerdict::Revoked, true, false, Ignored},
      {RevocationVerdict::Revoked, true, true, Ignored},
      {RevocationVerdict::Revoked, false, true, Ignored},
      {RevocationVerdict::Revoked, false, false, Ignored},
      {RevocationVerdict::CurrentOnly, true, false, Proven},
      {RevocationVerdict::CurrentOnly, true, true, Proven},
      {RevocationVerdict::CurrentOnly, false, true, Ignored},
      {RevocationVerdict::CurrentOnly, false, false, Ignored},
      {static_cast<RevocationVerdict>(7), true, false, Ignored},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the trace spells out the inputs. The verdict is printed as its
    // number, because one row uses a value that has no enumerator.
    SCOPED_TRACE("verdict " + (c.verdict ? std::to_string(int(*c.verdict)) : "none") + " current " +
                 std::to_string(c.current) + " previous " + std::to_string(c.previous));
    EXPECT_EQ(classify_peer_proof(c.current, c.previous, c.verdict), c.want);
  }
}

// Records the revocation checks and answers from a per-subnet table.
struct CheckLog {
  std::mutex mutex;
  // Each pair is the subnet and the peer id, in the order the questions came in.
  std::vector<std::pair<std::string, std::string>> calls;
};

// The log is captured by reference and must outlive the bundle, so the tests declare it first. The
// verdict table is captured by value and may be a temporary at the call.
HandlerBundle bundle_answering(CheckLog& log, std::map<std::string, RevocationVerdict> verdicts) {
  HandlerBundle bundle;
  bundle.is_revoked = share_callable<RevokedCheck>(
      [&log, verdicts](const std::string& subnet, const std::string& peer) {
        std::lock_guard lock(log.mutex);
        log.calls.emplace_back(subnet, peer);
        auto found = verdicts.find(subnet);
        // A subnet missing from the table counts as not revoked, so tests list just the
        // exceptions.
        return found == verdicts.end() ? RevocationVerdict::NotRevoked : found->second;
      });
  return bundle;
}

// Five subnets cover the different outcomes in one call. The subnet behind matches through the
// previous seed, stranger matches nothing, revoked matches but is vetoed, and only-current matches
// through the previous seed under a verdict that accepts current matches alone.
TEST_F(SeedProofJudgeTest, JudgingSortsEachSubnetAndAsksAboutEveryOne) {
  const PreviousSeed prev{seed(1), 1};
  const std::vector<SubnetMembership> own{
      member("proven", seed(5), 1), member("behind", seed(2), 2, prev),
      member("stranger", seed(6), 1), member("revoked", seed(7), 1),
      member("only-current", seed(3), 2, prev)};
  // Contexts and received entries are paired by position, so this list and the one below must keep
  // the same order.
  const std::vector<std::string> names{"proven", "behind", "stranger", "revoked", "only-current"};
  const std::vector<std::vector<ProofEntry>> received{
      dialer_entries(member("proven", seed(5), 1)),
      dialer_entries(member("behind", seed(1), 1)),
      dialer_entries(member("stranger", seed(8), 1)),
      dialer_entries(member("revoked", seed(7), 1)),
      dialer_entries(member("only-current", seed(1), 1)),
  };
  CheckLog log;
  const std::optional<HandlerBundle> bundle = bundle_answering(
      log,
      {{"revoked", RevocationVerdict::Revoked}, {"only-current", RevocationVerdict::CurrentOnly}});

  const SeedProofOutcome outcome =
      judge_peer_proofs(contexts(own, names), received, MeshRole::Dialer, "peer-id", bundle);
  EXPECT_EQ(outcome.proven, (StringSet{"proven"}));
  EXPECT_EQ(outcome.toveled, (std::vector<std::string>{"behind"}));
  std::vector<std::pair<std::string, std::string>> want_calls;
  for (const std::string& name : names) want_calls.emplace_back(name, "peer-id");
  // The check is made once per subnet in list order, and that includes stranger, whose proofs
  // matched nothing.
  EXPECT_EQ(log.calls, want_calls);

  // Without a bundle nobody can veto. The match for revoked now counts as proven, and only-current
  // lands in toveled beside behind, which shows that the verdicts alone kept them out above.
  const SeedProofOutcome unchecked =
      judge_peer_proofs(contexts(own, names), received, MeshRole::Dialer, "peer-id", std::nullopt);
  EXPECT_EQ(unchecked.proven, (StringSet{"proven", "revoked"}));
  EXPECT_EQ(unchecked.toveled, (std::vector<std::string>{"behind", "only-current"}));
}

TEST_F(SeedProofJudgeTest, JudgingStopsAtTheShorterList) {
  const std::vector<SubnetMembership> own{member("a", seed(1), 1), member("b", seed(2), 1)};
  CheckLog log;
  const std::optional<HandlerBundle> bundle = bundle_answering(log, {});
  // There are two contexts but one list of entries. Subnet b has nothing to pair with, so it is
  // neither judged nor asked about, and the log holds a single call.
  const SeedProofOutcome outcome = judge_peer_proofs(
      contexts(own, {"a", "b"}), {dialer_entries(own[0])}, MeshRole::Dialer, "peer-id", bundle);
  EXPECT_EQ(outcome.proven, (StringSet{"a"}));
  EXPECT_EQ(log.calls.size(), 1u);
}

// An empty optional and an empty set mean different things here. With nothing proven and nothing
// in toveled the result is empty, but a lone toveled subnet gives a set with no names, so a caller
// must test for presence before looking at the size.
TEST(SeedProofResultTest, NothingOnlyWhenNothingIsProvenOrOwed) {
  EXPECT_EQ(seed_proof_result({}), std::nullopt);
  EXPECT_EQ(seed_proof_result({.toveled = {"a"}, .proven = {}}), StringSet{});
  EXPECT_EQ(seed_proof_result({.toveled = {"a"}, .proven = {"b"}}), StringSet{"b"});
  EXPECT_EQ(seed_proof_result({.toveled = {}, .proven = {"b", "c"}}), (StringSet{"b", "c"}));
}

// The nonces are what set two connections between the same nodes apart. If they repeated, the
// proof contexts would repeat as well.
TEST(SeedProofNonceTest, EachNonceIsFresh) { EXPECT_NE(random_nonce(), random_nonce()); }

}  // namespace
}  // namespace zor::daemon
