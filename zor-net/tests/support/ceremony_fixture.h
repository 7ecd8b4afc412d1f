// Whole pairing ceremonies over loopback QUIC: an accepting node with a few held subnets and a
// roster, and a scripted joiner on its own endpoint.
//
//   CeremonyRun run = run_ceremony(honest_script("home"));
//   EXPECT_EQ(summary(run.joiner.received), "Announce Spake2 Done(true) Seed");
//
// Held subnets: "home" (epoch 7, two members and a tombstone in the roster), "quiet" (epoch 2,
// nothing in the roster), "broken" (a seed text that does not parse) and "crowd" (its roster is
// up to each test). The roster also holds a member of "elsewhere", a subnet the node does not
// hold. The ceremony clock never moves: every ceremony starts at the `now` it is given.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_endpoint.h"
#include "zor/testkit/scripted_joiner.h"
#include "zor/net/pairing/ceremony.h"
#include "zor/net/pairing/ratelimit.h"
#include "zor/store/roster_store.h"
#include "zor/store/subnet_store.h"

namespace zor::net::testing {

using testkit::JoinerLog;
using testkit::JoinerScript;

inline constexpr std::string_view kPairAlpn = "zor-core/pair/0";
// 10 s into step 56,666,667.
inline constexpr std::uint64_t kNow = 1'700'000'010;
inline constexpr std::uint64_t kHomeEpoch = 7;

struct CeremonyRun {
  std::optional<std::expected<pairing::PairingOutcome, pairing::PairError>> result;
  JoinerLog joiner;
};

// The joiner's side of one ceremony, given the dialled connection.
using JoinerBody = std::function<asio::awaitable<JoinerLog>(quic::Connection)>;

class CeremonyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;

  // One ceremony on a fresh connection: accept_pairing at `now` against the script.
  CeremonyRun run_ceremony(JoinerScript script, std::uint64_t now = kNow);
  CeremonyRun run_ceremony_with(JoinerBody joiner, std::uint64_t now = kNow);

  // A joiner that knows the subnet's code for our step plus `step_offset`.
  JoinerScript honest_script(std::string subnet, std::int64_t step_offset = 0) const;

  const pairing::SubnetSeed& seed_of(std::string_view subnet) const;
  std::string joiner_id_hex() const { return joiner_key_.public_key().to_hex(); }
  const proto::NodeKey& acceptor_key() const { return acceptor_key_; }
  const proto::NodeKey& joiner_key() const { return joiner_key_; }
  std::shared_ptr<quic::Endpoint> acceptor_endpoint() const { return acceptor_; }
  std::shared_ptr<quic::Endpoint> joiner_endpoint() const { return joiner_; }

  // Declared first, so that it outlives the endpoints.
  IoRunner runtime_;
  store::SubnetStore subnets_;
  store::RosterStore roster_;
  pairing::PairRateLimiter limiter_;

 private:
  proto::NodeKey acceptor_key_ = test_node_key(0xa1);
  proto::NodeKey joiner_key_ = test_node_key(0xb2);
  std::shared_ptr<quic::Endpoint> acceptor_;
  std::shared_ptr<quic::Endpoint> joiner_;
};

// The 6-digit code as a joiner computes it, independently of the ceremony's own formatting.
std::string joiner_code(const pairing::SubnetSeed& seed, std::uint64_t step);

// The kinds of the messages in order, separated by blanks; Abort and Done with their fields:
// "Announce Spake2 Done(true) Seed", "Abort(4,0)".
std::string summary(const std::vector<pairing::PairMessage>& received);

// "ok", or the error's display text.
std::string result_text(const CeremonyRun& run);

// A member of `subnet` whose fields are all filled in, the address a small JSON object.
store::RosterEntry roster_member(std::string subnet, std::string pubkey_hex, std::string label);

// Entries and tombstones as they travel in a Seed: without their subnet.
std::vector<store::RosterEntry> without_subnet(std::vector<store::RosterEntry> members);
std::vector<store::Tombstone> without_subnet(std::vector<store::Tombstone> tombstones);

// Field-by-field equality, for entries that have no operator== of their own.
bool same_entries(const std::vector<store::RosterEntry>& a,
                  const std::vector<store::RosterEntry>& b);
bool same_tombstones(const std::vector<store::Tombstone>& a,
                     const std::vector<store::Tombstone>& b);

}  // namespace zor::net::testing
