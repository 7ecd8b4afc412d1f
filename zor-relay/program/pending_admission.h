// Connections that have not yet answered the challenge. They have a cap of their own and one per
// source (an IPv4 address, an IPv6 /64: what one party usually holds), so that neither one
// address nor silent connections in general can take the slots a newcomer needs; authenticated
// clients are counted apart, against the client cap.
//
//   PendingAdmission pending(1024, 32);
//   if (!pending.admit(address)) refuse();   // counted when admitted
//   ...
//   pending.release(address);                // answered, or gone
//
// Threads: the relay's one thread.
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace zor::relay {

class PendingAdmission {
 public:
  PendingAdmission(std::size_t cap, std::size_t per_source) : cap_(cap), per_source_(per_source) {}

  bool admit(const asio::ip::address& source);
  // For an address admitted before.
  void release(const asio::ip::address& source);
  std::size_t size() const { return total_; }

 private:
  // An IPv4 address, or the first 64 bits of an IPv6 one.
  struct Source {
    bool v6 = false;
    std::uint64_t bits = 0;
    bool operator==(const Source&) const = default;
  };
  struct SourceHash {
    std::size_t operator()(const Source& source) const;
  };
  static Source source_of(const asio::ip::address& address);

  std::size_t cap_;
  std::size_t per_source_;
  std::size_t total_ = 0;
  std::unordered_map<Source, std::size_t, SourceHash> counts_;
};

}  // namespace zor::relay
