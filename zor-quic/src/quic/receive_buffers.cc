// The process's pool of given-back receive buffers.
#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "zor/quic/stream.h"

namespace zor::quic {
namespace {

// 16 MiB unless a keeper asks for more: enough to carry a few busy streams from one block to the
// next, little to hold idle.
constexpr std::size_t kDefaultPooled = 256;

struct Pool {
  std::mutex mutex;
  std::vector<Bytes> buffers;
  std::size_t limit = kDefaultPooled;
};

Pool& pool() {
  static Pool* const instance = new Pool();  // never destroyed: used by threads to the end
  return *instance;
}

}  // namespace

Bytes take_receive_buffer() {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (!p.buffers.empty()) {
      Bytes buffer = std::move(p.buffers.back());
      p.buffers.pop_back();
      return buffer;
    }
  }
  Bytes buffer;
  buffer.reserve(kReceiveBlock);
  return buffer;
}

void give_back_receive_buffer(Bytes buffer) {
  if (buffer.capacity() != kReceiveBlock) return;
  buffer.clear();
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.buffers.size() < p.limit) p.buffers.push_back(std::move(buffer));
}

void keep_receive_buffers(std::size_t bytes) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.limit = std::max(p.limit, bytes / kReceiveBlock);
}

}  // namespace zor::quic
