#include "zor/testkit/io_runner.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <future>

namespace zor::testkit {

IoRunner::IoRunner() : io_(std::make_unique<asio::io_context>()) {
  work_.emplace(io_->get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_->run(); });
}

IoRunner::~IoRunner() {
  stop();
  destroy_io();
}

void IoRunner::stop() {
  work_.reset();
  if (io_) io_->stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void IoRunner::destroy_io() { io_.reset(); }

void IoRunner::run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  asio::co_spawn(asio::make_strand(*io_), std::move(body), [done](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "test body threw: " << e.what();
      }
    }
    done->set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "test body still running after " << limit.count() << " s";
  }
}

}  // namespace zor::testkit
