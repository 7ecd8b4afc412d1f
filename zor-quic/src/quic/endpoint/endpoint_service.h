// Ties endpoints to their io_context's lifetime: when the io_context is destroyed, its services
// are shut down first, and this one shuts every live endpoint down, so no socket or timer of an
// endpoint outlives the io_context, and the handlers of operations still waiting on an endpoint
// are destroyed like those of Asio's own objects.
#pragma once

#include <asio/execution_context.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace zor::quic::detail {

class EndpointCore;

class EndpointService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit EndpointService(asio::execution_context& context);

  // Any thread.
  void add(const std::shared_ptr<EndpointCore>& core);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<EndpointCore>> endpoints_;
};

}  // namespace zor::quic::detail
