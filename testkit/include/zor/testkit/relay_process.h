// The real zor-relay program, run by a test: started with the given arguments, its listen line
// read (bounded), and stopped with SIGTERM (or killed, at the latest when the object goes).
//
//   auto relay = RelayProcess::start(ZOR_RELAY_PROGRAM, {"--listen", "127.0.0.1:0", ...});
//   if (!relay) FAIL() << relay.error();
//   std::uint16_t port = (*relay)->port();
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zor::testkit {

class RelayProcess {
 public:
  // Waits (at most `limit`) for the listen line; the error holds what the program wrote to
  // standard error, or why it could not be started. A `descriptor_limit` above 0 becomes the
  // program's soft and hard RLIMIT_NOFILE.
  static std::expected<std::unique_ptr<RelayProcess>, std::string> start(
      const std::string& program, const std::vector<std::string>& args,
      std::chrono::milliseconds limit = std::chrono::seconds(10), rlim_t descriptor_limit = 0);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // The port of the listen line.
  std::uint16_t port() const { return port_; }
  const std::string& listen_line() const { return line_; }
  // What the program wrote to standard error before its listen line.
  const std::string& start_errors() const { return start_errors_; }
  pid_t pid() const { return pid_; }

  // SIGTERM, then waits (at most `limit`) for the exit: the exit status, or none when it had to
  // be killed.
  std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  RelayProcess() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string line_;
  std::string start_errors_;
};

// Runs the program to its end (at most `limit`) with the arguments: its exit status and what
// it wrote to standard error. For the program's failures at start.
struct ProgramResult {
  int status = -1;
  std::string stderr_text;
  std::string stdout_text;
};
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zor::testkit
