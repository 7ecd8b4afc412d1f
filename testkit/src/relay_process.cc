#include "zor/testkit/relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>

namespace zor::testkit {

namespace {

using Clock = std::chrono::steady_clock;

struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

std::expected<Spawned, std::string> spawn(const std::string& program,
                                          const std::vector<std::string>& args,
                                          rlim_t descriptor_limit = 0) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected("pipe failed");
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  Spawned s;
  s.pid = ::fork();
  if (s.pid == 0) {
    // Only async-signal-safe calls here. A test that dies takes its relay with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (descriptor_limit > 0) {
      const rlimit limit{descriptor_limit, descriptor_limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (s.pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected("cannot start " + program);
  }
  s.out = out[0];
  s.err = err[0];
  return s;
}

// Reads from both pipes until `done` says so, both end, or the deadline passes.
template <typename Done>
void pump(int out, int err, std::string& out_text, std::string& err_text,
          Clock::time_point deadline, Done done) {
  bool out_open = out >= 0;
  bool err_open = err >= 0;
  while ((out_open || err_open) && !done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{out_open ? out : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      std::string& text = i == 0 ? out_text : err_text;
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
}

// What `fd` holds now, without waiting: lines written before the listen line are already there.
void drain(int fd, std::string& text) {
  pollfd ready{fd, POLLIN, 0};
  char buf[4096];
  while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> wait_exit(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    // Polling for a child's exit: there is no descriptor to wait on.
    ::usleep(5000);
  }
}

}  // namespace

std::expected<std::unique_ptr<RelayProcess>, std::string> RelayProcess::start(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::milliseconds limit, rlim_t descriptor_limit) {
  auto spawned = spawn(program, args, descriptor_limit);
  if (!spawned) return std::unexpected(spawned.error());
  std::unique_ptr<RelayProcess> out(new RelayProcess());
  out->pid_ = spawned->pid;
  std::string out_text;
  std::string err_text;
  pump(spawned->out, spawned->err, out_text, err_text, Clock::now() + limit,
       [&] { return out_text.find('\n') != std::string::npos; });
  drain(spawned->err, err_text);
  ::close(spawned->out);
  ::close(spawned->err);
  const auto newline = out_text.find('\n');
  if (newline == std::string::npos) {
    return std::unexpected("no listen line; standard error: " + err_text);
  }
  out->line_ = out_text.substr(0, newline);
  out->start_errors_ = err_text;
  const auto colon = out->line_.rfind(':');
  unsigned port = 0;
  std::from_chars(out->line_.data() + colon + 1, out->line_.data() + out->line_.size(), port);
  out->port_ = static_cast<std::uint16_t>(port);
  return out;
}

RelayProcess::~RelayProcess() {
  if (pid_ > 0) stop(std::chrono::seconds(5));
}

std::optional<int> RelayProcess::stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  auto status = wait_exit(pid_, Clock::now() + limit);
  if (!status) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return status;
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit) {
  ProgramResult result;
  auto spawned = spawn(program, args);
  if (!spawned) {
    result.stderr_text = spawned.error();
    return result;
  }
  const auto deadline = Clock::now() + limit;
  pump(spawned->out, spawned->err, result.stdout_text, result.stderr_text, deadline,
       [] { return false; });
  ::close(spawned->out);
  ::close(spawned->err);
  auto status = wait_exit(spawned->pid, deadline);
  if (!status) {
    ::kill(spawned->pid, SIGKILL);
    ::waitpid(spawned->pid, nullptr, 0);
  }
  result.status = status.value_or(-1);
  return result;
}

}  // namespace zor::testkit
