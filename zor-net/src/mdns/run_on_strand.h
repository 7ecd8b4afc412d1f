// Awaiting work that lives on another strand, with cancellation that is safe across threads.
//
//   std::vector<Addr> found = co_await run_on_strand(strand_, lookup_on_strand(self, key));
//
// `work` runs as a coroutine on `strand`; its result (or exception) is handed back on the awaiting
// coroutine's executor. Asio's cancellation signals are not thread-safe, so a cancellation of the
// awaiting coroutine is first carried to the strand and emitted there, where `work` runs. If the
// io_context goes away first, the work and the awaiting coroutine are destroyed with it, as Asio
// does with its own operations.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <utility>

namespace zor::net::mdns {

using Strand = asio::strand<asio::any_io_executor>;

namespace detail {

// The cancellation signal of one piece of work; used on its strand only.
struct StrandSignal {
  asio::cancellation_signal signal;
};

}  // namespace detail

template <typename T>
asio::awaitable<T> run_on_strand(Strand strand, asio::awaitable<T> work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      [](auto handler, Strand strand, asio::awaitable<T> work) {
        auto state = std::make_shared<detail::StrandSignal>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([strand, weak = std::weak_ptr<detail::StrandSignal>(state)](
                          asio::cancellation_type type) {
            asio::post(strand, [weak, type] {
              if (auto s = weak.lock()) s->signal.emit(type);
            });
          });
        }
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        auto done = [state, slot, home, handler = std::move(handler)](std::exception_ptr error,
                                                                      T value) mutable {
          // The signal stays until the handler has run: co_spawn's own cancellation state lives
          // in the signal's slot.
          asio::post(home, [state, slot, handler = std::move(handler), error,
                            value = std::move(value)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(handler)(error, std::move(value));
          });
        };
        asio::co_spawn(strand, std::move(work),
                       asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
      },
      asio::use_awaitable, std::move(strand), std::move(work));
}

}  // namespace zor::net::mdns
