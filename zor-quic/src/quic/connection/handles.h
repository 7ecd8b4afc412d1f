// What the public handles hold. A ConnHandle stands for "the application still uses this
// connection": every Connection copy and every stream half shares one, and when the last goes
// the connection is closed with code 0 and an empty reason.
#pragma once

#include <memory>

#include "quic/connection/conn_impl.h"
#include "quic/connection/stream_impl.h"
#include "quic/endpoint/endpoint_core.h"
#include "zor/quic/connection/connection.h"
#include "zor/quic/connection/stream.h"

namespace zor::quic::detail {

class ConnHandle {
 public:
  explicit ConnHandle(std::shared_ptr<ConnImpl> conn) : conn_(std::move(conn)) {}
  ~ConnHandle();
  ConnHandle(const ConnHandle&) = delete;
  ConnHandle& operator=(const ConnHandle&) = delete;

  ConnImpl& conn() const { return *conn_; }
  const std::shared_ptr<ConnImpl>& ptr() const { return conn_; }
  std::shared_ptr<EndpointCore> core() const { return conn_->core_ref(); }

 private:
  std::shared_ptr<ConnImpl> conn_;
};

struct HandleAccess {
  static Connection connection(std::shared_ptr<ConnImpl> conn) {
    return Connection(std::make_shared<ConnHandle>(std::move(conn)));
  }
  static BiStream bi_stream(const std::shared_ptr<StreamImpl>& stream,
                            const std::shared_ptr<ConnHandle>& handle) {
    return BiStream{SendStream(stream, handle), RecvStream(stream, handle)};
  }
};

}  // namespace zor::quic::detail
