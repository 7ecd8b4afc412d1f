/*
 * Builds the loopback nodes that scenarios connect, and the means to observe them. start_node
 * wraps a fixed membership list in a provider and hands it to the host; handler_bundle supplies
 * callbacks whose seed adopter writes into a shared SeedRecorder. A scenario polls that recorder
 * through wait_until, and the recorder's mutex covers the hand-over between threads.
 */
#include "node_setup.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "check.h"
#include "zor/proto/hex.h"

namespace zor::scenarios {

std::ostream& operator<<(std::ostream& out, const AdoptedSeed& seed) {
  return out << "(\"" << seed.subnet << "\", " << proto::to_hex(seed.seed) << ", " << seed.epoch
             << ")";
}

// check_eq finds this overload by argument-dependent lookup through AdoptedSeed's namespace, so it
// has to stay in zor::scenarios.
std::ostream& operator<<(std::ostream& out, const std::vector<AdoptedSeed>& seeds) {
  out << "[";
  for (std::size_t i = 0; i < seeds.size(); ++i) out << (i == 0 ? "" : ", ") << seeds[i];
  return out << "]";
}

void SeedRecorder::record(AdoptedSeed seed) {
  std::lock_guard lock(mutex_);
  seeds_.push_back(std::move(seed));
}

std::vector<AdoptedSeed> SeedRecorder::snapshot() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so the caller can compare it while further seeds arrive.
  return seeds_;
}

bool SeedRecorder::empty() const {
  std::lock_guard lock(mutex_);
  return seeds_.empty();
}

std::unique_ptr<NetHost> start_node(proto::NodeKey key, std::vector<SubnetMembership> memberships) {
  daemon::NetHostConfig config{
      .relay_mode = net::RelayMode::Disabled(),
      .secret_key = std::move(key),
      .subnets = subnets_provider_from(std::move(memberships)),
      .bind = net::BindMode::Loopback(),
      .no_local_lookup = true,
  };
  return expect_ok(NetHost::start(std::move(config)), "net host start");
}

daemon::SubnetsProvider subnets_provider_from(std::vector<SubnetMembership> memberships) {
  // The closure owns the list and returns a copy per call; an adopted seed therefore doesn't
  // change what the node reports as its memberships.
  return daemon::share_callable<daemon::SubnetsProvider>(
      [memberships = std::move(memberships)] { return memberships; });
}

SubnetMembership rotated_membership(const std::string& name, std::uint8_t current_fill,
                                    std::uint64_t epoch, std::uint8_t previous_fill) {
  // Epochs are unsigned, so epoch - 1 would wrap to the largest value. This is a mistake in the
  // calling scenario, hence an abort and not a ScenarioFailure.
  if (epoch == 0) {
    std::fputs("rotated_membership: epoch 0 has no previous epoch\n", stderr);
    std::abort();
  }
  return {name, seed_of(current_fill), daemon::PreviousSeed{seed_of(previous_fill), epoch - 1},
          epoch};
}

SubnetMembership single_membership(const std::string& name, std::uint8_t fill,
                                   std::uint64_t epoch) {
  return {name, seed_of(fill), std::nullopt, epoch};
}

Bytes seed_of(std::uint8_t fill) { return Bytes(20, fill); }

daemon::HandlerBundle handler_bundle(StringSet revoked, std::shared_ptr<SeedRecorder> recorder) {
  using namespace daemon;
  return HandlerBundle{
      share_callable<RosterProvider>(
          [](const StringSet&, const store::Json&) { return RosterSnapshot{}; }),
      share_callable<RosterSink>([](RosterSnapshot) {}),
      share_callable<RevokedCheck>(
          [revoked = std::move(revoked)](const std::string&, const std::string& peer) {
            // The verdict depends on the peer alone; the subnet argument is ignored.
            return revoked.contains(peer) ? RevocationVerdict::Revoked
                                          : RevocationVerdict::NotRevoked;
          }),
      share_callable<SeedAdopter>([recorder = std::move(recorder)](
                                      const std::string& subnet, const Bytes& seed,
                                      std::uint64_t epoch) {
        recorder->record({subnet, seed, epoch});
      }),
  };
}

bool wait_until(const std::function<bool()>& predicate) {
  // The predicate runs before the first sleep, so a condition that already holds costs no delay.
  // One that stays false costs at least 400 * 5 ms = 2 s.
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool host_has_one_connection(const NetHost& host) { return host.live_connection_count() == 1; }

}  // namespace zor::scenarios
