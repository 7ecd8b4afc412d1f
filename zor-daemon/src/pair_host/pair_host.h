// The pair host keeps a node findable by joiners: in every 30-second window of the ceremony clock
// it publishes one meet point per subnet that the node holds and has not detached, and withdraws
// them all when the window ends. Each meet point answers with the node's main address.
//
//   spawn_pair_host(runtime, endpoint, config.relay_mode, config.no_local_lookup, config.bind);
//
// Lines on standard error, one per event (subnet names and error texts escaped):
//   "PAIR_MEET_BIND_FAIL:{subnet}: {endpoint error}"
//   "PAIR_MEET_UP:{subnet} step={step} id={meet id hex} addr={meet address record, diagnostic}"
//   "PAIR_MEET_ANSWERED:{subnet} step={step}"
//   "PAIR_MEET_SERVE_ERR:{subnet}: {meet error}"
//
// Threads: the scheduler and every meet-up task run on the host's runtime and share nothing
// mutable; the main endpoint is only read. The scheduler runs until the runtime is destroyed,
// which also ends the window's tasks; a meet-up task ends when its window aborts it (its meet
// endpoint closes with it, and it writes nothing more) or when its bind fails.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zor/daemon/host/runtime.h"
#include "zor/net/endpoint.h"
#include "zor/net/endpoint_address.h"
#include "zor/quic/endpoint/endpoint.h"
#include "zor/store/attachment_store.h"
#include "zor/store/subnet_store.h"

namespace zor::daemon {

// Where a window scheduler reads the time (whole seconds) and how it waits for the window's end.
struct WindowClock {
  std::function<std::uint64_t()> now;
  std::function<asio::awaitable<void>(std::chrono::seconds)> sleep;
};

// The ceremony clock and a steady timer: what every shipped host uses.
WindowClock ceremony_window_clock();

// Tests only: schedulers spawned after this call use `clock`; nullopt restores
// ceremony_window_clock. Call it while no host is starting.
void set_window_clock_for_testing(std::optional<WindowClock> clock);

// Seconds from `now` to the next step boundary: between 1 and 30, and 30 on a boundary.
std::uint64_t window_sleep_secs(std::uint64_t now);

// The subnets to publish: the records' names in file order, without the detached ones.
// Duplicates are kept.
std::vector<std::string> meet_subnet_names(const store::SubnetStore& subnets,
                                           const store::AttachmentStore& attachment);

// Meet endpoints never take the main endpoint's fixed port: Port binds like Default.
net::BindMode meet_bind_mode(net::BindMode bind);

// Starts the window scheduler on `runtime`, detached. Called once by the host's start.
void spawn_pair_host(Runtime& runtime, std::shared_ptr<quic::Endpoint> main_endpoint,
                     net::RelayMode relay_mode, bool no_local_lookup, net::BindMode bind);

// Window after window, for ever: reloads the stores, spawns a meet-up task per subnet to publish,
// sleeps until the step boundary after the spawning, then aborts the window's tasks.
asio::awaitable<void> run_window_scheduler(std::shared_ptr<quic::Endpoint> main_endpoint,
                                           net::RelayMode relay_mode, bool no_local_lookup,
                                           net::BindMode bind, WindowClock clock);

// One meet point for one window: binds it, then answers request after request with `main_addr`,
// pausing 200 ms after each failed answer. Ends only by a bind failure or by being aborted.
asio::awaitable<void> run_meet_up(net::RelayMode relay_mode, std::string subnet, std::uint64_t step,
                                  net::AddressRecord main_addr, bool no_local_lookup,
                                  net::BindMode bind);

}  // namespace zor::daemon
