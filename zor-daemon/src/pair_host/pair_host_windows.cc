// The pair host's window scheduler: one window per step of the ceremony clock, each publishing
// the meet points of its step and withdrawing them at its end.
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

#include "pair_host/pair_host.h"
#include "pair_host/pair_host_task.h"
#include "zor/net/pairing/ntp.h"
#include "zor/net/pairing/totp.h"

namespace zor::daemon {
namespace {

struct TestClockSlot {
  std::mutex mutex;
  std::optional<WindowClock> clock;
};

TestClockSlot& test_clock_slot() {
  static TestClockSlot slot;
  return slot;
}

WindowClock window_clock() {
  TestClockSlot& slot = test_clock_slot();
  std::lock_guard lock(slot.mutex);
  return slot.clock ? *slot.clock : ceremony_window_clock();
}

asio::awaitable<void> sleep_on_timer(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // Nothing cancels it: the runtime's end destroys the waiting scheduler without resuming it.
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Read afresh for every window, so that a subnet added or detached counts from the next one.
std::vector<std::string> load_meet_subnet_names() {
  const store::AttachmentStore attachment = store::AttachmentStore::load();
  const store::SubnetStore subnets = store::SubnetStore::load();
  return meet_subnet_names(subnets, attachment);
}

}  // namespace

WindowClock ceremony_window_clock() { return {net::pairing::ceremony_now, sleep_on_timer}; }

void set_window_clock_for_testing(std::optional<WindowClock> clock) {
  TestClockSlot& slot = test_clock_slot();
  std::lock_guard lock(slot.mutex);
  slot.clock = std::move(clock);
}

std::uint64_t window_sleep_secs(std::uint64_t now) {
  // The same as (now / 30 + 1) * 30 - now, without overflowing near the clock's end.
  return net::pairing::TOTP_STEP_SECS - now % net::pairing::TOTP_STEP_SECS;
}

std::vector<std::string> meet_subnet_names(const store::SubnetStore& subnets,
                                           const store::AttachmentStore& attachment) {
  std::vector<std::string> names;
  for (const store::SubnetRecord& record : subnets.subnets) {
    if (!attachment.is_detached(record.name)) names.push_back(record.name);
  }
  return names;
}

net::BindMode meet_bind_mode(net::BindMode bind) {
  return bind.tag == net::BindMode::kPortTag ? net::BindMode::Default() : bind;
}

void spawn_pair_host(Runtime& runtime, std::shared_ptr<quic::Endpoint> main_endpoint,
                     net::RelayMode relay_mode, bool no_local_lookup, net::BindMode bind) {
  // Not on a strand: the meet-up tasks get strands of their own from the scheduler's executor.
  Runtime::spawn(runtime.context().get_executor(),
                 run_window_scheduler(std::move(main_endpoint), std::move(relay_mode),
                                      no_local_lookup, meet_bind_mode(bind), window_clock()));
}

asio::awaitable<void> run_window_scheduler(std::shared_ptr<quic::Endpoint> main_endpoint,
                                           net::RelayMode relay_mode, bool no_local_lookup,
                                           net::BindMode bind, WindowClock clock) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    const std::uint64_t step = net::pairing::totp_step(clock.now());
    const std::vector<std::string> subnets = load_meet_subnet_names();
    std::vector<AbortableTask> tasks;
    tasks.reserve(subnets.size());
    for (const std::string& subnet : subnets) {
      tasks.push_back(AbortableTask::spawn(
          executor, run_meet_up(relay_mode, subnet, step, net::endpoint_addr(*main_endpoint),
                                no_local_lookup, bind)));
    }
    // Read again after the spawning: should the clock have crossed a boundary meanwhile, the
    // window runs to the end of the later step, its meet points still under the earlier key.
    const std::chrono::seconds window_left(window_sleep_secs(clock.now()));
    co_await clock.sleep(window_left);
    for (const AbortableTask& task : tasks) task.abort();
  }
}

}  // namespace zor::daemon
