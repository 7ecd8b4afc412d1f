// A runtime like a network host's for tests: one io_context run by two threads, and test bodies
// as coroutines on a strand with a bound on their run time (a safety net against a hung test, not
// a timing check).
//
//   IoRunner runner;
//   runner.run([&]() -> asio::awaitable<void> {
//     auto c = co_await dialer->connect(peer, alpn);
//     CO_ASSERT_OK(c);
//   });
//
// Whatever runs on the io_context (endpoints, hosts) must be released before the runner is
// destroyed, or be meant to die with it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zor::testkit {

class IoRunner {
 public:
  IoRunner();
  ~IoRunner();
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  asio::io_context& io() { return *io_; }
  asio::any_io_executor executor() { return io_->get_executor(); }

  // Runs `body` on a new strand and waits until it has finished; a body still running after
  // `limit` fails the test and is abandoned to the io_context's destruction.
  void run(std::function<asio::awaitable<void>()> body,
           std::chrono::seconds limit = std::chrono::seconds(30));

  // Stops the io_context and joins the threads; the io_context itself stays.
  void stop();
  // Destroys the io_context (after stop()), and with it every task still on it.
  void destroy_io();

 private:
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace zor::testkit
