// 1,000 connections registered on one host, dialled by four hosts in a helper process (this
// program started again with kDialerFlag), so that the resident memory read here is the
// target host's alone: conns_1000_s runs from the go signal until the target's table holds all
// of them, and conn_kib is the target's resident growth divided by their number. Every host
// holds "home" at the same epoch with handler bundles installed, so each connection is proven
// as a mesh connection is in service.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "host_setup.h"

extern char** environ;

namespace zor::bench {
namespace {

constexpr std::size_t kConnections = 1000;
constexpr std::size_t kDialerHosts = 4;
constexpr std::size_t kDialThreads = 8;
constexpr std::chrono::milliseconds kConnsSettle{2500};

// The target's key is fixed so that the helper can tell who it dials without being sent it.
proto::NodeKey target_key() {
  std::array<std::uint8_t, 32> secret;
  secret.fill(0x7e);
  return proto::NodeKey::from_secret_bytes(secret);
}

// One line from `fd` without its line end; empty at the end of input.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fail("helper process", "cannot write to it");
  }
}

class DialerProcess {
 public:
  // Starts the helper, which dials `count` connections to `target` when told to go.
  DialerProcess(const net::AddressRecord& target, std::size_t count) {
    std::vector<std::string> args{"/proc/self/exe", kDialerFlag, std::to_string(count)};
    for (const net::TransportAddr& addr : target.addrs) {
      if (addr.kind() != net::TransportAddr::Kind::kIp) continue;
      args.push_back(addr.ip().address().to_string());
      args.push_back(std::to_string(addr.ip().port()));
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      fail("pipe2", std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (spawned != 0) fail("posix_spawn", std::strerror(spawned));
    to_child_ = to_child[1];
    from_child_ = from_child[0];
    expect("ready");
  }

  ~DialerProcess() {
    ::close(to_child_);  // the helper's cue to close its connections and end
    ::close(from_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  DialerProcess(const DialerProcess&) = delete;
  DialerProcess& operator=(const DialerProcess&) = delete;

  void go() { write_line(to_child_, "go"); }
  void wait_until_dialled() { expect("done"); }

 private:
  void expect(const std::string& word) {
    const std::string line = read_line(from_child_);
    if (line != word) {
      fail("helper process", "said \"" + line + "\" where \"" + word + "\" was due");
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

}  // namespace

void conns_figures(Report& report) {
  auto target = start_host(current_node_subnets(), target_key());
  target->set_handlers(quiet_bundle(nullptr));
  auto dialers = std::make_unique<DialerProcess>(target->addr(), kConnections);

  const std::size_t before = resident_kib();
  const auto start = Clock::now();
  dialers->go();
  wait_for_connections(*target, kConnections);
  const double seconds = seconds_since(start);
  dialers->wait_until_dialled();
  const std::size_t after = resident_kib();

  report.add("conns_1000_s", seconds, "s");
  report.add("conn_kib", (static_cast<double>(after) - static_cast<double>(before)) / kConnections,
             "KiB");

  // What the target keeps once they have all gone again (closing periods over, and the quiet
  // second after which the QUIC layer gives memory back).
  dialers.reset();
  wait_for_connections(*target, 0);
  std::this_thread::sleep_for(kConnsSettle);
  report.add("conns_left_kib", static_cast<double>(resident_kib()) - static_cast<double>(before),
             "KiB");
}

int run_dialer_process(int argc, char** argv) {
  if (argc < 5 || (argc - 3) % 2 != 0) fail("helper process", "bad arguments");
  const std::size_t count = std::stoul(argv[2]);
  net::AddressRecord target{target_key().public_key(), {}};
  for (int i = 3; i + 1 < argc; i += 2) {
    const asio::ip::udp::endpoint at(asio::ip::make_address(argv[i]),
                                     static_cast<std::uint16_t>(std::stoul(argv[i + 1])));
    target.addrs.insert(net::TransportAddr::Ip(at));
  }

  std::vector<std::unique_ptr<NetHost>> hosts;
  for (std::size_t i = 0; i < kDialerHosts; ++i) {
    hosts.push_back(start_host(current_node_subnets()));
    hosts.back()->set_handlers(quiet_bundle(nullptr));
  }
  write_line(STDOUT_FILENO, "ready");
  if (read_line(STDIN_FILENO) != "go") return 0;

  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kDialThreads; ++t) {
    const std::size_t share = count / kDialThreads + (t < count % kDialThreads ? 1 : 0);
    threads.emplace_back([&host = *hosts[t % kDialerHosts], &target, share] {
      for (std::size_t i = 0; i < share; ++i) dial_or_fail(host, target);
    });
  }
  for (std::thread& thread : threads) thread.join();
  write_line(STDOUT_FILENO, "done");

  while (!read_line(STDIN_FILENO).empty()) {
  }
  hosts.clear();
  return 0;
}

}  // namespace zor::bench
