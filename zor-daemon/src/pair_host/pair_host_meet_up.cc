// One meet-up task: a meet point for one subnet and one window, and its status lines.
#include <asio/cancellation_state.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "pair_host/pair_host.h"
#include "status/status_line.h"
#include "zor/daemon/host/escape.h"
#include "zor/net/pairing/meet.h"

namespace zor::daemon {
namespace {

// Keeps a meet point whose answers fail at once from spinning and flooding the status output.
constexpr std::chrono::milliseconds kRetryPause{200};

// Adds the newline first, so that text and line end go out in a single write call.
void write_line(std::string line) {
  line += '\n';
  internal::write_status_line(line);
}

bool is_aborted(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// The coroutine frame owns the meet point for the whole loop, so the same one serves each request.
// Aborting shows up as cancellation state, which is read after each wait in the loop, before
// anything more is written.
asio::awaitable<void> run_meet_up(net::RelayMode relay_mode, std::string subnet, std::uint64_t step,
                                  net::AddressRecord main_addr, bool no_local_lookup,
                                  net::BindMode bind) {
  // Taken before the subnet is moved into serve_meet below; the status lines use this escaped
  // copy, while the meet point gets the raw name.
  const std::string name = escape_for_status_line(subnet);
  const std::string step_text = std::to_string(step);
  auto meet = co_await net::pairing::serve_meet(std::move(subnet), step, std::move(relay_mode),
                                                no_local_lookup, bind);
  if (!meet) {
    write_line("PAIR_MEET_BIND_FAIL:" + name + ": " +
               escape_for_status_line(meet.error().to_string()));
    co_return;
  }
  write_line("PAIR_MEET_UP:" + name + " step=" + step_text + " id=" + net::endpoint_id_hex(**meet) +
             " addr=" + net::endpoint_addr(**meet).debug_string());

  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto answered = co_await net::pairing::answer_meet(*meet, main_addr);
    // An abort cuts the answer short with an error of its own making: the task ends silently.
    const asio::cancellation_state after_answer = co_await asio::this_coro::cancellation_state;
    if (is_aborted(after_answer)) co_return;
    if (answered) {
      write_line("PAIR_MEET_ANSWERED:" + name + " step=" + step_text);
      // A successful answer goes straight to the next request; only failures reach the pause.
      continue;
    }
    write_line("PAIR_MEET_SERVE_ERR:" + name + ": " +
               escape_for_status_line(answered.error().to_string()));
    // One timer serves all pauses, so its expiry must be set again each time; an expiry already
    // passed would end the wait at once.
    pause.expires_after(kRetryPause);
    // An abort ends the wait with an error, which is dropped here because the cancellation state
    // read next decides whether to go on.
    asio::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    const asio::cancellation_state after_pause = co_await asio::this_coro::cancellation_state;
    if (is_aborted(after_pause)) co_return;
  }
}

}  // namespace zor::daemon
