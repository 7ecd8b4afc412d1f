/*
 * Runs a bare QUIC endpoint on a thread of its own, and gives tests ways to observe the process: a
 * polling wait, and thread and descriptor counts read from /proc. The peer's thread starts last in
 * the constructor and is joined in the destructor, so the io_context outlives it.
 */
#include "support/raw_peer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "zor/proto/identity.h"

namespace zor::daemon::testing {

RawPeer::RawPeer(std::vector<std::string> alpns) {
  // Without this guard io_.run() would return as soon as no work was pending, and later run()
  // calls would find no thread to serve them.
  work_.emplace(io_.get_executor());
  const proto::NodeKey key = proto::NodeKey::generate();
  auto endpoint =
      quic::Endpoint::bind(io_.get_executor(), key.secret_bytes(),
                           {{asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)}},
                           std::move(alpns), quic::TransportConfig{});
  if (!endpoint) ADD_FAILURE() << "raw peer bind: " << endpoint.error().message();
  endpoint_ = std::move(*endpoint);
  thread_ = std::thread([this] { io_.run(); });
}

RawPeer::~RawPeer() {
  work_.reset();
  // Dropping the guard is not enough, since pending socket operations also keep run() going;
  // stop() makes it return, so that join() can finish.
  io_.stop();
  thread_.join();
}

net::AddressRecord RawPeer::addr() const {
  net::AddressRecord record{*proto::NodePublicKey::from_bytes(endpoint_->public_key()), {}};
  for (const auto& address : endpoint_->local_endpoints()) {
    record.addrs.insert(net::TransportAddr::Ip(address));
  }
  return record;
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The predicate is tested before the deadline, so even a zero limit tries it once.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

namespace {

// Skips names that begin with a dot, which drops "." and ".."; gives -1 when the folder cannot be
// opened.
int entries_of(const char* folder) {
  int count = 0;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] == '.' ? 0 : 1;
  closedir(dir);
  return count;
}

}  // namespace

// The folder being read holds a descriptor of its own while it is counted.
int open_descriptors() { return entries_of("/proc/self/fd") - 1; }

int live_threads() { return entries_of("/proc/self/task"); }

// Linux keeps at most 15 characters of a thread name, so a longer `name` matches nothing.
int threads_named(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    // A thread may exit between the listing and this read; its name then cannot be read and it is
    // not counted.
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace zor::daemon::testing
