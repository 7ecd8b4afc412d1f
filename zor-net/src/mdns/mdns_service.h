// The local-network lookup of one endpoint: a small multicast DNS responder that announces the
// endpoint's record (endpoint_record.h) on the links where its sockets can be reached, and a
// querier that finds other endpoints' records there.
//
//   auto service = MdnsService::start(io.get_executor(), key, endpoint->local_endpoints());
//   if (service) endpoint->set_address_lookup(service);  // null: no lookup, and a status line
//
// Responder: announces at start, again after `announce_repeat` (RFC 6762 section 8.3), then every
// `refresh` (half the record's TTL, so one lost announcement lets nothing expire), each time after
// looking at the interfaces again (joining new ones, announcing changed addresses). It answers a
// query for its record at once, or, when it multicast the record on that link less than
// `min_multicast_gap` ago, that long after the last multicast (RFC 6762 section 6). A question
// with the unicast-response bit is answered to the querier alone when the record was multicast
// on that link within `unicast_if_multicast_within` (the last quarter of its TTL: every cache
// there holds it fresh enough, RFC 6762 section 5.4), the querier's address is in one of the
// link's subnets (RFC 6762 section 11) and that querier got no unicast answer on that link within
// `unicast_answer_interval` (at most kUnicastQueriers queriers are remembered per link); any other
// such question is answered to the group like any query, so the caches on the link are refreshed
// and the gap bounds what a querier can make this responder send. close() sends
// the record with TTL 0 (goodbye) on every link at once, from the closing thread, so a host that
// is torn down right after still says goodbye.
//
// Querier: every response read on a joined link feeds a bounded cache (kCacheCapacity keys, each
// with its latest record's addresses until that record's TTL runs out or its goodbye comes). A
// lookup answers from the cache, or sends queries at the times of `query_schedule` and gives up
// after `give_up_after`; at most kMaxLookups wait at once, and any further one finds nothing.
//
// Packets: only datagrams sent to the group, from port 5353, on a joined link are read, at most
// kReadsPerWake per wake-up; malformed ones are dropped.
//
// Failures: a link that cannot be joined or a socket that cannot be opened gives a status line
// ("MDNS_JOIN_FAIL", "MDNS_SOCKET_FAIL"); when no link is left, "MDNS_OFF" and no service. The
// first failed send on a link after a good one gives "MDNS_SEND_FAIL". Each distinct line is
// written once per process (status_line.h).
//
// Threads: start() on a thread of the network namespace the sockets belong in; lookup() and
// close() from any thread; all else runs on the service's own strand. The owner must close it
// (the endpoint does); if the io_context is destroyed first, the sockets and timers go with it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mdns/address_cache.h"
#include "mdns/dns_message.h"
#include "mdns/endpoint_record.h"
#include "mdns/links.h"
#include "mdns/multicast_socket.h"
#include "mdns/run_on_strand.h"
#include "zor/quic/endpoint/address_lookup.h"

namespace zor::net::mdns {

struct MdnsTiming {
  std::chrono::milliseconds announce_repeat{1000};
  std::chrono::milliseconds refresh{60'000};
  std::chrono::milliseconds min_multicast_gap{1000};
  std::chrono::milliseconds unicast_if_multicast_within{kRecordTtl * 1000 / 4};
  std::chrono::milliseconds unicast_answer_interval{1000};
  // Offsets from the start of a lookup; RFC 6762 section 5.2 wants one second, then doubling.
  std::vector<std::chrono::milliseconds> query_schedule{std::chrono::milliseconds(0),
                                                        std::chrono::milliseconds(1000),
                                                        std::chrono::milliseconds(3000)};
  std::chrono::milliseconds give_up_after{4000};
};

struct MdnsOptions {
  MdnsTiming timing;
  // For tests: called on the strand each time the cache stores a key's record (true) or a goodbye
  // removes it (false).
  std::function<void(const quic::PublicKeyBytes&, bool)> on_cache_change;
};

class MdnsService final : public quic::AddressLookup,
                          public std::enable_shared_from_this<MdnsService> {
 public:
  static constexpr std::size_t kCacheCapacity = 256;
  static constexpr std::size_t kMaxLookups = 32;
  static constexpr std::size_t kReadsPerWake = 32;
  static constexpr std::size_t kUnicastQueriers = 64;

  // `bound`: the endpoint's bound socket addresses, with their ports.
  static std::shared_ptr<MdnsService> start(const asio::any_io_executor& executor,
                                            const quic::PublicKeyBytes& key,
                                            std::vector<asio::ip::udp::endpoint> bound,
                                            MdnsOptions options = {});

  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  asio::awaitable<std::vector<asio::ip::udp::endpoint>> lookup(quic::PublicKeyBytes key) override;
  void close() override;

  // The io_context is being destroyed and no thread runs it any more.
  void shutdown();

 private:
  using Clock = std::chrono::steady_clock;

  struct UnicastAnswer {
    asio::ip::address querier;
    Clock::time_point at;
  };
  struct Link {
    Family family;
    unsigned index;
    std::string name;
    std::vector<asio::ip::udp::endpoint> addresses;
    std::vector<InterfaceAddress> subnets;
    std::optional<Clock::time_point> last_multicast{};
    std::optional<Clock::time_point> answer_due{};
    bool send_failing = false;
    // Within the last `unicast_answer_interval`, at most kUnicastQueriers.
    std::vector<UnicastAnswer> unicast_answers{};
  };
  struct Goodbye {
    Family family;
    unsigned index;
    std::vector<std::uint8_t> packet;
  };
  struct Waiter {
    quic::PublicKeyBytes key;
    asio::steady_timer* timer;
  };

  MdnsService(const asio::any_io_executor& executor, const quic::PublicKeyBytes& key,
              std::vector<asio::ip::udp::endpoint> bound, MdnsOptions options);

  MulticastSocket* socket(Family family) const;
  bool closed() const;
  // Joins the planned links not joined yet and brings the addresses of the others up to date;
  // links no longer planned are dropped.
  void apply_plans(const std::vector<LinkPlan>& plans);
  void publish_goodbyes();
  // To the group, or to `to` alone.
  std::error_code send(Family family, unsigned index, std::span<const std::uint8_t> packet,
                       const std::optional<asio::ip::udp::endpoint>& to = std::nullopt);
  void send_record(Link& link, Clock::time_point now);
  void send_record_to(const Link& link, const asio::ip::udp::endpoint& querier);
  void send_query(const quic::PublicKeyBytes& key);

  // Strand only.
  void receive_from(Family family);
  void on_datagram(Family family, const Datagram& datagram);
  void absorb(const DnsMessage& response, Clock::time_point now);
  void answer(Link& link, const DnsMessage& query, const asio::ip::udp::endpoint& querier,
              Clock::time_point now);
  // Whether `querier` may have the record by unicast now; if so, notes that it has.
  bool take_unicast_answer(Link& link, const asio::ip::udp::endpoint& querier,
                           Clock::time_point now);
  void do_due_work(Clock::time_point now);
  Clock::time_point next_due() const;
  void stop_on_strand();

  static asio::awaitable<void> run_schedule(std::shared_ptr<MdnsService> self);
  static asio::awaitable<std::vector<asio::ip::udp::endpoint>> lookup_on_strand(
      std::shared_ptr<MdnsService> self, quic::PublicKeyBytes key);

  // Set before the strand runs anything, then only read (reset in shutdown()).
  std::optional<Strand> strand_;
  const quic::PublicKeyBytes key_;
  const std::vector<asio::ip::udp::endpoint> bound_;
  const MdnsOptions options_;
  std::unique_ptr<MulticastSocket> sockets_[2];

  // Keeps sends and the closing of the sockets apart; guards the fields below it.
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<Goodbye> goodbyes_;

  // Strand only.
  std::optional<asio::steady_timer> timer_;
  std::vector<Link> links_;
  std::set<std::pair<Family, unsigned>> failed_joins_;
  AddressCache cache_{kCacheCapacity};
  std::vector<Waiter*> waiters_;
  Clock::time_point next_announce_{};
  int announcements_ = 0;
};

}  // namespace zor::net::mdns
