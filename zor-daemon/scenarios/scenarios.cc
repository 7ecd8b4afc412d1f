/*
 * Plays two nodes against each other: A has rotated its seed and B still holds the one before.
 * Each scenario starts both nodes, installs their handlers, lets B dial A, and judges the outcome
 * from the seed recorders and A's connection count. The handlers go in before the dial, so that a
 * pushed seed has a recorder to land in. The two differ in whether A's revoked set names B.
 */
#include "scenarios.h"

#include "check.h"
#include "node_setup.h"

namespace zor::scenarios {
namespace {

constexpr const char* kSubnet = "home";
// A's current seed; A's previous seed and B's only seed (B missed the rotation).
constexpr std::uint8_t kCurrentFill = 0xc2;
constexpr std::uint8_t kPreviousFill = 0xb1;

}  // namespace

void benign_offliner_is_toveled_across_a_rotation() {
  // A has rotated to epoch 2; B, offline during the rotation, still holds epoch 1.
  auto a = start_node(proto::NodeKey::generate(),
                      {rotated_membership(kSubnet, kCurrentFill, 2, kPreviousFill)});
  auto b = start_node(proto::NodeKey::generate(), {single_membership(kSubnet, kPreviousFill, 1)});
  auto a_seeds = std::make_shared<SeedRecorder>();
  auto b_seeds = std::make_shared<SeedRecorder>();
  a->set_handlers(handler_bundle({}, a_seeds));
  b->set_handlers(handler_bundle({}, b_seeds));

  expect_ok(b->dial(a->addr()), "dial reaches the fresh node");

  // The push may arrive on another thread after dial returns, so it is polled for.
  check(wait_until([&] { return !b_seeds->empty(); }), "the offliner received a seed push");
  // Comparing the whole list also catches a second push or a wrong epoch.
  check_eq(b_seeds->snapshot(), std::vector<AdoptedSeed>{{kSubnet, seed_of(kCurrentFill), 2}},
           "current seed adopted");
  check(a_seeds->empty(), "the fresh node adopts nothing");
  check(wait_until([&] { return host_has_one_connection(*a); }), "conn kept alive for delivery");
  check(a->proven_subnets(1).empty(), "a tovel-only conn carries no proven subnet");

  // The dialling node goes first. If a check throws before this point, the locals unwind in
  // reverse and keep the same order, b before a.
  b.reset();
  a.reset();
}

void revoked_node_is_denied_and_never_toveled() {
  auto a = start_node(proto::NodeKey::generate(),
                      {rotated_membership(kSubnet, kCurrentFill, 2, kPreviousFill)});
  proto::NodeKey b_key = proto::NodeKey::generate();
  // Taken before b_key is moved into start_node.
  const std::string b_id = b_key.public_key().to_hex();
  auto b = start_node(std::move(b_key), {single_membership(kSubnet, kPreviousFill, 1)});
  auto b_seeds = std::make_shared<SeedRecorder>();
  a->set_handlers(handler_bundle({b_id}, std::make_shared<SeedRecorder>()));
  b->set_handlers(handler_bundle({}, b_seeds));

  (void)b->dial(a->addr());  // refused or not, what counts is what A admits

  // The passing path waits out the full polling time, about 2 s, which also gives an unwanted seed
  // time to reach the recorder before the next check.
  check(!wait_until([&] { return host_has_one_connection(*a); }),
        "the rotator never admits the revokee");
  check(b_seeds->empty(), "a revoked node is never toveled — it must re-pair");

  b.reset();
  a.reset();
}

std::span<const Scenario> scenario_table() {
  // Static, so the returned span stays valid after the call.
  static const Scenario table[] = {
      ZOR_SCENARIO(benign_offliner_is_toveled_across_a_rotation),
      ZOR_SCENARIO(revoked_node_is_denied_and_never_toveled),
  };
  return table;
}

}  // namespace zor::scenarios
