// NetHost::dial between two loopback hosts, timed until dial returns (median of 200, after 20
// untimed): bare (no subnets provider on either side, so the connection registers at once) and
// with the first scenario's proof (one shared subnet, handler bundles on both sides, and the
// fresh node pushing its current seed to the offliner on every dial). Then the leak check:
// resident growth over 10,000 sequential proof dials, each closed and seen closed by both
// sides before the next, measured after a warm-up and with no connection left closing.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "figures.h"
#include "host_setup.h"

namespace zor::bench {
namespace {

constexpr int kDials = 200;
constexpr int kWarmUpDials = 20;
constexpr int kLeakCycles = 10'000;
// Every cycle adds two presence events to each host's history, which keeps the newest 4,096: the
// warm-up fills it, so that the measured growth is not the history reaching its bound.
constexpr int kLeakWarmUpCycles = 2'100;
constexpr std::chrono::milliseconds kClosingPeriodBound{500};

// A dial, timed until it returns; then, untimed, the connection is closed and both tables are
// empty again.
double dial_and_close(NetHost& from, NetHost& to, const net::AddressRecord& to_addr) {
  const auto start = Clock::now();
  const auto dialled = dial_or_fail(from, to_addr);
  const double took = ms_since(start);
  wait_for_connections(to, 1);
  close_connection(from, dialled.conn_id);
  wait_for_connections(from, 0);
  wait_for_connections(to, 0);
  return took;
}

double median_dial_ms(NetHost& from, NetHost& to) {
  const net::AddressRecord to_addr = to.addr();
  for (int i = 0; i < kWarmUpDials; ++i) dial_and_close(from, to, to_addr);
  std::vector<double> samples;
  for (int i = 0; i < kDials; ++i) samples.push_back(dial_and_close(from, to, to_addr));
  return median(std::move(samples));
}

struct ProofPair {
  std::shared_ptr<std::atomic<std::uint64_t>> adopted =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<NetHost> fresh = start_host(fresh_node_subnets());
  std::unique_ptr<NetHost> offliner = start_host(offliner_subnets());

  ProofPair() {
    fresh->set_handlers(quiet_bundle(nullptr));
    offliner->set_handlers(quiet_bundle(adopted));
  }

  // Every dial must have pushed the seed, or the figure is not the scenario's.
  void check_pushes(std::uint64_t dials) const {
    if (adopted->load() != dials) {
      fail("proof dials", std::to_string(adopted->load()) + " seeds adopted in " +
                              std::to_string(dials) + " dials");
    }
  }
};

// Resident memory once the last closed connections have left their closing period (three probe
// time-outs, well under a quarter of a second on loopback): until then the QUIC layer still
// holds them, some megabytes' worth right after a burst of dials.
std::size_t settled_resident_kib() {
  std::this_thread::sleep_for(kClosingPeriodBound);
  return resident_kib();
}

}  // namespace

void dial_figures(Report& report) {
  {
    auto acceptor = start_host(std::nullopt);
    auto dialer = start_host(std::nullopt);
    report.add("dial_bare_ms", median_dial_ms(*dialer, *acceptor), "ms");
  }
  {
    ProofPair pair;
    report.add("dial_proof_ms", median_dial_ms(*pair.offliner, *pair.fresh), "ms");
    pair.check_pushes(kWarmUpDials + kDials);
  }
  report.add("dial_proof_ratio", report.value("dial_proof_ms") / report.value("dial_bare_ms"), "x");
}

void leak_figure(Report& report) {
  ProofPair pair;
  const net::AddressRecord to_addr = pair.fresh->addr();
  for (int i = 0; i < kLeakWarmUpCycles; ++i) dial_and_close(*pair.offliner, *pair.fresh, to_addr);
  const std::size_t before = settled_resident_kib();
  for (int i = 0; i < kLeakCycles; ++i) dial_and_close(*pair.offliner, *pair.fresh, to_addr);
  const std::size_t after = settled_resident_kib();
  pair.check_pushes(kLeakWarmUpCycles + kLeakCycles);
  report.add("leak_kib", static_cast<double>(after) - static_cast<double>(before), "KiB");
}

}  // namespace zor::bench
