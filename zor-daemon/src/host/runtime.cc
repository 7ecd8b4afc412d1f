#include "zor/daemon/host/runtime.h"

#include <pthread.h>

#include <cstdlib>

#include "status/status_line.h"

namespace zor::daemon {
namespace detail {

void report_task_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    internal::write_status_line(std::string("TASK_FAILED: ") + e.what() + "\n");
  } catch (...) {
    internal::write_status_line("TASK_FAILED: unknown exception\n");
  }
}

void blocked_on_own_worker() {
  internal::write_status_line("cannot block a runtime worker on its own runtime\n");
  std::abort();
}

}  // namespace detail

namespace {
thread_local const Runtime* tls_runtime = nullptr;
}

std::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::create(std::size_t threads,
                                                                         const std::string& name) {
  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->work_.emplace(runtime->context_.get_executor());
  const std::string thread_name = name.substr(0, 15);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      std::thread& worker = runtime->workers_.emplace_back([rt = runtime.get()] {
        tls_runtime = rt;
        rt->context_.run();
      });
      // Named from here, so every worker carries its name once create returns.
      pthread_setname_np(worker.native_handle(), thread_name.c_str());
    } catch (const std::system_error& error) {
      return std::unexpected(error.code());  // the destructor joins the workers already started
    }
  }
  return runtime;
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (std::thread& worker : workers_) worker.join();
  // context_ is destroyed after this body: pending handlers and coroutine frames go with it.
}

bool Runtime::in_worker() const { return tls_runtime == this; }

}  // namespace zor::daemon
