/*
 * Builds Linux network namespaces by running the `ip` command, moves the calling thread in and out
 * of them, and links two with a veth pair. Cleanup hangs on destructors: a NetNamespace deletes
 * its namespace, and a NamespaceGuard takes the thread back. Commands given `-n` name their
 * namespace, whereas sockets and /proc settings follow the calling thread and need a guard around
 * them. Failures in the create functions come back as text; a failed enter or cleanup is a
 * GoogleTest failure.
 */
#include "support/net_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

extern char** environ;

namespace zor::net::testing {

namespace {

// Numbers the namespaces of this process; together with the process id it keeps their names
// distinct.
std::atomic<int> g_next_namespace{0};

}  // namespace

bool run_ip(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "ip";
  argv.push_back(program.data());
  // The spawn call wants mutable char pointers, so the arguments are copied. The copies must not
  // change once argv points into them.
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // True only for a normal exit with status 0; a child killed by a signal counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string out = "ip";
  for (const auto& arg : args) out += " " + arg;
  return out;
}

// A netlink socket of the calling thread's namespace that hears of IPv6 route changes.
int open_route_watch() {
  // A socket stays in the namespace where it was created, so the caller needs a guard just for
  // this call and can poll the socket from anywhere.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether IPv6 multicast can leave `device` yet: the kernel adds the route for it a little after
// the link comes up, and until then sends fail with "Network is unreachable".
bool ipv6_multicast_ready(const std::string& device) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno == EAFNOSUPPORT;  // no IPv6 here at all: nothing to wait for
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(9);  // discard
  ::inet_pton(AF_INET6, "ff02::1", &to.sin6_addr);
  // ff02::1 is a link-local group and says nothing about which link is meant; the interface index
  // chooses `device`.
  to.sin6_scope_id = ::if_nametoindex(device.c_str());
  const char probe = 0;
  const bool sent =
      ::sendto(fd, &probe, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
  ::close(fd);
  return sent;
}

// Waits for route changes until IPv6 multicast can leave `device`; each wait is bounded, and so
// is their number.
bool wait_ipv6_multicast(int watch, const std::string& device) {
  char buffer[8192];
  for (int i = 0; i < 100; ++i) {
    // Probes before waiting, because the route may already exist and then no further message need
    // come. Messages only prompt another probe; their content is not read.
    if (ipv6_multicast_ready(device)) return true;
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    // Takes the message off the queue, or the next poll would return at once. EAGAIN just means
    // there was nothing to take.
    if (::recv(watch, buffer, sizeof buffer, MSG_DONTWAIT) < 0 && errno != EAGAIN) return false;
  }
  return false;
}

// Best effort: a kernel without IPv6 has no such files.
void turn_off_dad() {
  for (const char* path :
       {"/proc/sys/net/ipv6/conf/all/accept_dad", "/proc/sys/net/ipv6/conf/default/accept_dad"}) {
    std::ofstream(path) << "0";
  }
}

// Namespaces left by an earlier run of this program that died before it could remove them.
void remove_stale_namespaces() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string prefix = "zor-mdns-";
    std::error_code ec;
    // With the error code, a missing directory gives an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const std::string pid =
          name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size());
      if (pid == std::to_string(::getpid())) continue;
      // A live process with that id may still be using the namespace, for example a test program
      // running in parallel.
      if (std::filesystem::exists("/proc/" + pid, ec)) continue;
      run_ip({"netns", "del", name});
    }
  });
}

}  // namespace

NamespaceGuard::NamespaceGuard(NamespaceGuard&& other) noexcept
    : original_fd_(other.original_fd_), entered_(other.entered_) {
  // Disarms the source, so that just one guard returns the thread and closes the descriptor.
  other.original_fd_ = -1;
  other.entered_ = false;
}

NamespaceGuard::~NamespaceGuard() {
  if (original_fd_ < 0) return;
  // setns changes the calling thread alone, so a guard must be destroyed on the thread that
  // entered.
  if (entered_ && ::setns(original_fd_, CLONE_NEWNET) != 0) {
    ADD_FAILURE() << "cannot return to the original network namespace: " << std::strerror(errno);
  }
  ::close(original_fd_);
}

std::expected<std::unique_ptr<NetNamespace>, std::string> NetNamespace::create() {
  remove_stale_namespaces();
  const std::string name = "zor-mdns-" + std::to_string(::getpid()) + "-" +
                           std::to_string(g_next_namespace.fetch_add(1));
  if (!run_ip({"netns", "add", name})) {
    return std::unexpected("network namespaces cannot be made here (`ip netns add` failed)");
  }
  // Takes ownership as soon as the namespace exists, so the early return below deletes it again.
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  if (!run_ip({"-n", name, "link", "set", "lo", "up"})) {
    return std::unexpected("cannot bring up the loopback interface of " + name);
  }
  return ns;
}

NetNamespace::~NetNamespace() {
  if (!run_ip({"netns", "del", name_})) ADD_FAILURE() << "cannot delete namespace " << name_;
}

NamespaceGuard NetNamespace::enter() const {
  // Opened before setns, since afterwards this path would name the target. It goes through
  // thread-self because threads of one process can be in different namespaces.
  const int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  bool entered = false;
  if (original >= 0 && target >= 0) entered = ::setns(target, CLONE_NEWNET) == 0;
  if (!entered) ADD_FAILURE() << "cannot enter namespace " << name_ << ": " << std::strerror(errno);
  if (target >= 0) ::close(target);
  return NamespaceGuard(original, entered);
}

asio::ip::address NamespacePair::address(int i, bool v6) {
  if (v6) return asio::ip::make_address(i == 0 ? "fd5a:6f72::1" : "fd5a:6f72::2");
  return asio::ip::make_address(i == 0 ? "198.18.0.1" : "198.18.0.2");
}

std::expected<std::unique_ptr<NamespacePair>, std::string> NamespacePair::create(Options options) {
  std::unique_ptr<NamespacePair> pair(new NamespacePair());
  for (auto& side : pair->sides_) {
    auto made = NetNamespace::create();
    if (!made) return std::unexpected(made.error());
    side = std::move(*made);
    // The guard ends with each pass, which puts the thread back before the next namespace is made.
    auto inside = side->enter();
    if (!inside.entered()) return std::unexpected("cannot enter " + side->name());
    // Done before the veth devices exist, as new interfaces take their setting from "default".
    turn_off_dad();
  }
  const std::string names[2] = {pair->sides_[0]->name(), pair->sides_[1]->name()};
  const std::string devices[2] = {"zor0", "zor1"};
  // One command creates both ends, as in `ip -n A link add zor0 type veth peer name zor1 netns B`,
  // leaving zor0 in A and zor1 in B.
  std::vector<std::vector<std::string>> steps = {{"-n", names[0], "link", "add", devices[0], "type",
                                                  "veth", "peer", "name", devices[1], "netns",
                                                  names[1]}};
  for (int i = 0; i < 2; ++i) {
    if (options.ipv4) {
      steps.push_back({"-n", names[i], "addr", "add", address(i, false).to_string() + "/24", "dev",
                       devices[i]});
    }
    if (options.ipv6) {
      steps.push_back({"-n", names[i], "addr", "add", address(i, true).to_string() + "/64", "dev",
                       devices[i], "nodad"});
    }
  }
  for (const auto& step : steps) {
    if (!run_ip(step)) return std::unexpected("`" + joined(step) + "` failed");
  }

  // Listening before the links come up, so no route change is missed.
  int watches[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    auto inside = pair->sides_[i]->enter();
    watches[i] = open_route_watch();
  }
  std::string failure;
  // Both ends go up before either is waited for, because a veth device has no carrier while its
  // peer is down.
  for (int i = 0; i < 2 && failure.empty(); ++i) {
    const std::vector<std::string> up = {"-n", names[i], "link", "set", devices[i], "up"};
    if (!run_ip(up)) failure = "`" + joined(up) + "` failed";
  }
  for (int i = 0; i < 2 && failure.empty(); ++i) {
    auto inside = pair->sides_[i]->enter();
    if (watches[i] < 0 || !wait_ipv6_multicast(watches[i], devices[i])) {
      failure = "IPv6 multicast does not reach " + devices[i] + " in " + names[i];
    }
  }
  // Reached after success and failure alike; the steps above record their failure rather than
  // return, so the sockets get closed.
  for (int fd : watches) {
    if (fd >= 0) ::close(fd);
  }
  if (!failure.empty()) return std::unexpected(failure);
  return pair;
}

}  // namespace zor::net::testing
