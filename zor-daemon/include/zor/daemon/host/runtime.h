// A host's private runtime: one io_context run by named worker threads.
//
//   auto rt = Runtime::create(2, "zor-broker-net");
//   int n = (*rt)->block_on(compute());          // from a plain thread only
//   (*rt)->spawn(strand, serve(conn));           // detached; an escaping exception is reported
//
// Destroying the runtime stops the io_context, joins the workers and then destroys the
// io_context, which destroys every pending coroutine frame: every task is cancelled where it
// stands. Objects bound to the io_context must be released no later than that.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <cstddef>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zor::daemon {

namespace detail {
// Reports an exception that ended a detached task; the task ends, the process goes on.
void report_task_exception(std::exception_ptr error);
// Stops the program: a blocking call from a worker would wait on itself.
[[noreturn]] void blocked_on_own_worker();
}  // namespace detail

class Runtime {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  // Starts `threads` workers named `name` (at most 15 bytes are kept). Fails with the system's
  // error when a thread cannot be started; then no worker is left running.
  static std::expected<std::unique_ptr<Runtime>, std::error_code> create(std::size_t threads,
                                                                         const std::string& name);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  Strand make_strand() { return asio::make_strand(context_); }

  // True on one of this runtime's workers.
  bool in_worker() const;

  // Runs `work` on a strand of its own and blocks the calling thread until it completes. An
  // exception escaping `work` is rethrown here. Called from a worker, the program stops.
  template <typename T>
  T block_on(asio::awaitable<T> work) {
    if (in_worker()) detail::blocked_on_own_worker();
    std::future<T> done = asio::co_spawn(make_strand(), std::move(work), asio::use_future);
    return done.get();
  }

  // Spawns a detached task on `executor`.
  template <typename Executor, typename T>
  static void spawn(const Executor& executor, asio::awaitable<T> work) {
    asio::co_spawn(executor, std::move(work), [](std::exception_ptr error, auto&&...) {
      if (error) detail::report_task_exception(error);
    });
  }

 private:
  Runtime() = default;

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

}  // namespace zor::daemon
