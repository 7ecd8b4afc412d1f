#include "support/network_namespace.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zor::relay::testing {

std::expected<void, std::string> run_in_network_namespace(const std::function<void()>& body) {
  std::string error;
  // A namespace belongs to the thread that made it, and to what that thread starts.
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    // The shell that system() starts is in the namespace: so are its changes.
    const int status = std::system(
        "ip link set lo up && ip -6 route add local 2001:db8::/32 dev lo && "
        "echo 1 > /proc/sys/net/ipv6/ip_nonlocal_bind");
    if (status != 0) {
      error = "cannot set up the namespace's loopback interface (status " + std::to_string(status) +
              ")";
      return;
    }
    body();
  });
  thread.join();
  if (!error.empty()) return std::unexpected(error);
  return {};
}

}  // namespace zor::relay::testing
