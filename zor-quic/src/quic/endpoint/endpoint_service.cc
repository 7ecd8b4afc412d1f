/*
 * Holds a mutex-guarded list of weak references: add() appends to it, and shutdown() takes the
 * whole list and shuts down the cores that still exist.
 */
#include "quic/endpoint/endpoint_service.h"

#include <algorithm>

#include "quic/endpoint/endpoint_core.h"

namespace zor::quic::detail {

asio::execution_context::id EndpointService::id;

EndpointService::EndpointService(asio::execution_context& context)
    : asio::execution_context::service(context) {}

void EndpointService::add(const std::shared_ptr<EndpointCore>& core) {
  std::lock_guard lock(mutex_);
  // Pruning here keeps the list from growing with endpoints long gone.
  std::erase_if(endpoints_, [](const auto& w) { return w.expired(); });
  endpoints_.push_back(core);
}

void EndpointService::shutdown() {
  std::vector<std::weak_ptr<EndpointCore>> endpoints;
  {
    std::lock_guard lock(mutex_);
    // Taken out first, so the mutex is not held while cores shut down.
    endpoints.swap(endpoints_);
  }
  for (auto& weak : endpoints) {
    if (auto core = weak.lock()) core->shutdown();
  }
}

}  // namespace zor::quic::detail
