#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "host/conn_road.h"
#include "pair_host/pairing_admission.h"
#include "pair_host/pairing_responder.h"
#include "status/status_line.h"
#include "zor/daemon/host/escape.h"
#include "zor/daemon/registry/registry_host.h"
#include "zor/net/pairing/ceremony.h"
#include "zor/net/pairing/ntp.h"
#include "zor/store/attachment_store.h"
#include "zor/store/paths.h"
#include "zor/store/roster_store.h"
#include "zor/store/subnet_store.h"

namespace zor::daemon {
namespace {

using namespace asio::experimental::awaitable_operators;
using net::pairing::PairingOutcome;

std::atomic<std::int64_t> g_ceremony_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kCeremonyLimit).count()};

std::atomic<std::int64_t> g_hello_limit_ms{net::pairing::kHelloLimit.count()};

std::mutex g_fixed_clock_mutex;
std::optional<std::uint64_t> g_fixed_clock;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Admits a joiner whose ceremony succeeded, in this order: its address, the registry repair for
// a machine that came back under a new key, its lifted tombstone, its entry, the roster saved.
void admit_joiner(const quic::Connection& conn, store::RosterStore& roster,
                  const PairingOutcome& outcome) {
  seed_peer_addr(conn, outcome.joiner_id_hex);
  if (outcome.intro) {
    repair_rekeyed_machine(roster, outcome.subnet, outcome.joiner_id_hex, *outcome.intro,
                           store::identity_dir() / "registry");
  }
  roster.remove_tombstone(outcome.subnet, outcome.joiner_id_hex);
  merge_joiner_entry(roster, outcome.subnet, outcome.joiner_id_hex, outcome.intro, conn);
  auto saved = roster.save();
  if (!saved) {
    internal::write_status_line("PAIRING_ROSTER_SAVE_FAIL: " + store::to_string(saved.error()) +
                                "\n");
    return;
  }
  // The subnet name is the joiner's spelling (equal to a held name, which the node did not
  // choose either): escaped, so it cannot forge a line or drive the terminal.
  internal::write_status_line("PAIRED: joiner " + outcome.joiner_id_hex + " recorded in subnet '" +
                              escape_for_status_line(outcome.subnet) + "'\n");
}

// Whole seconds as the shipped limit reads ("60s"); a shortened one in milliseconds.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

}  // namespace

std::uint64_t pairing_now() {
  {
    std::lock_guard lock(g_fixed_clock_mutex);
    if (g_fixed_clock) return *g_fixed_clock;
  }
  return net::pairing::ceremony_now();
}

namespace internal {

void set_ceremony_limit_for_testing(std::chrono::milliseconds limit) {
  g_ceremony_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds ceremony_limit() {
  return std::chrono::milliseconds(g_ceremony_limit_ms.load(std::memory_order_relaxed));
}

void set_hello_limit_for_testing(std::chrono::milliseconds limit) {
  g_hello_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds hello_limit() {
  return std::chrono::milliseconds(g_hello_limit_ms.load(std::memory_order_relaxed));
}

void set_pairing_clock_for_testing(std::optional<std::uint64_t> second) {
  std::lock_guard lock(g_fixed_clock_mutex);
  g_fixed_clock = second;
}

}  // namespace internal

asio::awaitable<void> serve_pairing(quic::Connection conn, proto::NodePublicKey own_key,
                                    std::shared_ptr<PairingSlot> pairing) {
  // Only tried: a joiner is turned away at once rather than queued behind a ceremony that may
  // take a minute.
  std::optional<SinglePermit::Held> held = pairing->permit.try_acquire();
  if (!held) {
    conn.close(kPairingBusyCode, kPairingBusyReason);
    co_return;
  }

  store::SubnetStore subnets = store::SubnetStore::load();
  store::AttachmentStore::load().drop_detached(subnets.subnets);
  store::RosterStore roster = store::RosterStore::load();
  upsert_own_entries(roster, subnets, own_key.to_hex());

  const std::uint64_t now = pairing_now();
  // Read once, so that the line names the limit this ceremony ran under.
  const std::chrono::milliseconds limit = internal::ceremony_limit();
  // When the limit wins, the ceremony is cancelled where it stands; it then makes no record
  // call, so the limiter later counts it as abandoned.
  auto ended =
      co_await (net::pairing::accept_pairing(conn, own_key, subnets, roster, pairing->limiter, now,
                                             internal::hello_limit()) ||
                sleep_for(limit));
  if (ended.index() == 1) {
    internal::write_status_line("PAIRING_TIMEOUT: ceremony exceeded " + limit_text(limit) + "\n");
  } else if (const auto& result = std::get<0>(ended); !result) {
    // The text may carry the joiner's subnet name.
    internal::write_status_line(
        "PAIRING_ATTEMPT_FAIL: " + escape_for_status_line(result.error().to_string()) + "\n");
  } else {
    admit_joiner(conn, roster, *result);
  }
  held->release();

  // Closing is the joiner's move once it has the seed; its result changes nothing here.
  co_await (conn.closed() || sleep_for(kJoinerCloseWait));
}

}  // namespace zor::daemon
