// Private network namespaces for tests that need real multicast, made with iproute2's `ip` and
// removed when the object goes. A namespace starts with its loopback interface up; two can be
// joined by a veth pair. Threads enter a namespace with a guard, and threads they start (an
// IoRunner's) inherit it; sockets stay in the namespace they were made in.
//
//   auto pair = NamespacePair::create({.ipv4 = true, .ipv6 = true});
//   if (!pair) GTEST_SKIP() << pair.error();
//   {
//     auto inside = (*pair)->side(0).enter();
//     IoRunner runner;                    // its threads live in side 0
//     auto ep = bind_endpoint(runner.executor(), ...);
//   }
//
// Names are unique per process and run ("zor-mdns-<pid>-<n>"), so parallel test runs never meet.
#pragma once

#include <asio/ip/address.hpp>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace zor::net::testing {

// Runs iproute2's `ip` with `args`, its output discarded; true on exit status 0.
bool run_ip(const std::vector<std::string>& args);

// While alive, the calling thread is in another network namespace.
class NamespaceGuard {
 public:
  NamespaceGuard(int original_fd, bool entered) : original_fd_(original_fd), entered_(entered) {}
  NamespaceGuard(NamespaceGuard&& other) noexcept;
  NamespaceGuard& operator=(NamespaceGuard&&) = delete;
  ~NamespaceGuard();

  bool entered() const { return entered_; }

 private:
  int original_fd_;
  bool entered_;
};

class NetNamespace {
 public:
  // A fresh namespace with only its loopback interface, up; the reason when one cannot be made
  // here (no `ip`, no privilege).
  static std::expected<std::unique_ptr<NetNamespace>, std::string> create();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // Check entered(): a failure is also reported as a test failure.
  [[nodiscard]] NamespaceGuard enter() const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Two namespaces joined by a veth pair, "zor0" in the first and "zor1" in the second, with the
// addresses asked for: 198.18.0.1/24 and 198.18.0.2/24, fd5a:6f72::1/64 and fd5a:6f72::2/64.
// IPv6 duplicate address detection is off in both, so every address is usable at once, and
// create() returns once IPv6 multicast can leave both ends (the kernel allows it a little after a
// link comes up).
class NamespacePair {
 public:
  struct Options {
    bool ipv4 = true;
    bool ipv6 = true;
  };

  static std::expected<std::unique_ptr<NamespacePair>, std::string> create(Options options);

  const NetNamespace& side(int i) const { return *sides_[i]; }
  // The address given to side i's veth end, of the family asked.
  static asio::ip::address address(int i, bool v6);

 private:
  NamespacePair() = default;
  std::unique_ptr<NetNamespace> sides_[2];
};

}  // namespace zor::net::testing
