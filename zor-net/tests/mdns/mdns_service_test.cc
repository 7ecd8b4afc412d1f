// The responder and querier over real multicast, between two network namespaces joined by a veth
// pair (skipped where namespaces cannot be made).
#include "mdns/mdns_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <future>
#include <optional>
#include <thread>

#include "mdns/endpoint_record.h"
#include "mdns/multicast_socket.h"
#include "support/net_namespace.h"
#include "zor/testkit/co_assert.h"
#include "zor/testkit/io_runner.h"

namespace zor::net::mdns {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using asio::ip::udp;
using testing::NamespacePair;
using testkit::IoRunner;

quic::PublicKeyBytes key(std::uint8_t fill) {
  quic::PublicKeyBytes k;
  k.fill(fill);
  return k;
}

// Notes the first time a cache stores (or drops) `wanted`. Shared with the observer, which may
// still be called after the test body ends.
class CacheWatch : public std::enable_shared_from_this<CacheWatch> {
 public:
  static std::shared_ptr<CacheWatch> make(quic::PublicKeyBytes wanted, bool present) {
    return std::shared_ptr<CacheWatch>(new CacheWatch(wanted, present));
  }

  std::function<void(const quic::PublicKeyBytes&, bool)> observer() {
    return [self = shared_from_this()](const quic::PublicKeyBytes& key, bool present) {
      if (key == self->wanted_ && present == self->present_ && !self->seen_.exchange(true)) {
        self->promise_.set_value();
      }
    };
  }
  // A bound on a hung test, not a timing check.
  bool wait() { return future_.wait_for(30s) == std::future_status::ready; }

 private:
  CacheWatch(quic::PublicKeyBytes wanted, bool present) : wanted_(wanted), present_(present) {}

  quic::PublicKeyBytes wanted_;
  bool present_;
  std::atomic<bool> seen_{false};
  std::promise<void> promise_;
  std::future<void> future_ = promise_.get_future();
};

class MdnsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = NamespacePair::create({});
    if (!pair) GTEST_SKIP() << pair.error();
    pair_ = std::move(*pair);
    for (int side = 0; side < 2; ++side) {
      auto inside = pair_->side(side).enter();
      ASSERT_TRUE(inside.entered());
      runners_[side] = std::make_unique<IoRunner>();  // its threads live in this namespace
    }
  }

  void TearDown() override {
    for (auto& service : services_) service->close();
    services_.clear();
    for (auto& runner : runners_) runner.reset();
  }

  // A service on side `side` for an endpoint bound to the wildcard addresses on port `port`.
  std::shared_ptr<MdnsService> start(int side, const quic::PublicKeyBytes& k, std::uint16_t port,
                                     MdnsOptions options = {}) {
    auto inside = pair_->side(side).enter();
    auto service = MdnsService::start(runners_[side]->executor(), k,
                                      {udp::endpoint(asio::ip::address_v4::any(), port),
                                       udp::endpoint(asio::ip::address_v6::any(), port)},
                                      std::move(options));
    if (service) services_.push_back(service);
    return service;
  }

  std::vector<udp::endpoint> addresses_of_side(int side, std::uint16_t port) {
    return {udp::endpoint(NamespacePair::address(side, false), port),
            udp::endpoint(NamespacePair::address(side, true), port)};
  }

  std::unique_ptr<NamespacePair> pair_;
  std::unique_ptr<IoRunner> runners_[2];
  std::vector<std::shared_ptr<MdnsService>> services_;
  std::atomic<std::size_t> finished_{0};
  std::promise<void> all_finished_;
};

MdnsTiming quiet_timing() {
  MdnsTiming timing;
  // One announcement at start, then silence: whatever else is heard was asked for.
  timing.announce_repeat = 1h;
  timing.refresh = 1h;
  timing.min_multicast_gap = 0ms;
  return timing;
}

MdnsTiming short_lookups() {
  MdnsTiming timing;
  timing.query_schedule = {0ms, 50ms};
  timing.give_up_after = 150ms;
  return timing;
}

TEST_F(MdnsServiceTest, LookupAsksAndTheResponderAnswersWithTheLinksAddresses) {
  // The responder's own announcement comes back to it (multicast loop): once it has, the querier,
  // started later, can only learn the record by asking.
  auto announced = CacheWatch::make(key(1), true);
  auto responder = start(0, key(1), 4433, {quiet_timing(), announced->observer()});
  ASSERT_TRUE(responder);
  ASSERT_TRUE(announced->wait());
  auto querier = start(1, key(2), 4434);
  ASSERT_TRUE(querier);

  runners_[1]->run([&]() -> asio::awaitable<void> {
    auto found = co_await querier->lookup(key(1));
    EXPECT_EQ(found, addresses_of_side(0, 4433));
    // Now cached: a second lookup needs no answer.
    auto again = co_await querier->lookup(key(1));
    EXPECT_EQ(again, found);
  });
}

TEST_F(MdnsServiceTest, NobodyAnswersForAKeyThatIsNotTheirs) {
  ASSERT_TRUE(start(0, key(1), 4433));
  auto querier = start(1, key(2), 4434, {short_lookups(), {}});
  ASSERT_TRUE(querier);
  runners_[1]->run([&]() -> asio::awaitable<void> {
    auto found = co_await querier->lookup(key(3));
    EXPECT_TRUE(found.empty());
  });
}

// A query with the unicast-response bit for `k`'s record.
std::vector<std::uint8_t> unicast_query(const quic::PublicKeyBytes& k) {
  auto query = query_packet(k);
  query[query.size() - 2] |= 0x80;  // the one question's class: a unicast reply is wanted
  return query;
}

bool answers(std::span<const std::uint8_t> bytes, const quic::PublicKeyBytes& k) {
  auto message = decode_dns_message(bytes);
  if (!message || !message->is_response()) return false;
  const auto found = announcements_in(*message);
  return std::any_of(found.begin(), found.end(),
                     [&](const Announcement& a) { return a.key == k && a.ttl > 0; });
}

// The answer for `k` that `socket` (on the querier's side) sees next: sent to the querier alone
// (true) or to the group (false); nothing after a bounded wait.
std::optional<bool> unicast_answer_seen(MulticastSocket& socket, const quic::PublicKeyBytes& k) {
  std::optional<bool> alone;
  for (int polls = 0; polls < 500 && !alone; ++polls) {
    const bool ok = socket.receive(32, [&](const Datagram& datagram) {
      if (!alone && answers(datagram.bytes, k)) alone = !datagram.to_group;
    });
    if (!ok) break;
    if (!alone) std::this_thread::sleep_for(10ms);  // polling a non-blocking socket
  }
  return alone;
}

// A plain IPv4 socket on side 1 that sends to the multicast DNS group out of "zor1" from
// `source`, port 5353, and reads what is sent to that address alone. Made while the calling
// thread is in side 1.
class QuerySocket {
 public:
  explicit QuerySocket(const char* source) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    EXPECT_GE(fd_, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(kMdnsPort);
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
    ip_mreqn out_of{};
    out_of.imr_ifindex = static_cast<int>(::if_nametoindex("zor1"));
    EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out_of, sizeof out_of), 0);
  }
  ~QuerySocket() { ::close(fd_); }
  QuerySocket(const QuerySocket&) = delete;
  QuerySocket& operator=(const QuerySocket&) = delete;

  void send(std::span<const std::uint8_t> packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    to.sin_addr.s_addr = htonl(0xe00000fb);
    EXPECT_GE(
        ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        0);
  }

  // The answers for `k` queued for this address now.
  int answers_queued(const quic::PublicKeyBytes& k) {
    int count = 0;
    std::uint8_t buffer[9000];
    for (int reads = 0; reads < 1000; ++reads) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) break;
      if (answers(std::span(buffer, static_cast<std::size_t>(n)), k)) ++count;
    }
    return count;
  }

  // Waits a bounded time for answers for `k`: those queued once the first is; 0 when none came.
  int wait_answers(const quic::PublicKeyBytes& k) {
    for (int polls = 0; polls < 500; ++polls) {
      if (const int count = answers_queued(k); count > 0) return count;
      std::this_thread::sleep_for(10ms);  // polling a non-blocking socket
    }
    return 0;
  }

 private:
  int fd_;
};

TEST_F(MdnsServiceTest, UnicastQuestionIsAnsweredAloneOnlyWhenTheLinkHeardTheRecordLately) {
  // Side 1 also holds an address outside every subnet of the link.
  ASSERT_TRUE(testing::run_ip(
      {"-n", pair_->side(1).name(), "addr", "add", "203.0.113.2/32", "dev", "zor1"}));
  struct Row {
    const char* name;
    std::chrono::milliseconds within;  // the responder's "multicast lately" window
    const char* source;                // the querier's address; null: its own on the link
    bool alone;
  };
  const Row rows[] = {
      {"multicast within the window: to the querier alone", 1h, nullptr, true},
      {"not multicast within the window: to the whole link, refreshing every cache", 0ms, nullptr,
       false},
      {"a querier outside the link's subnets: to the whole link", 1h, "203.0.113.2", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto announced = CacheWatch::make(key(1), true);
    MdnsTiming timing = quiet_timing();
    timing.unicast_if_multicast_within = row.within;
    auto responder = start(0, key(1), 4433, {timing, announced->observer()});
    ASSERT_TRUE(responder);
    ASSERT_TRUE(announced->wait());  // the record went out to the link at start

    auto inside = pair_->side(1).enter();
    ASSERT_TRUE(inside.entered());
    auto socket = MulticastSocket::open(runners_[1]->executor(), Family::kIpv4);
    ASSERT_TRUE(socket) << socket.error().text();
    const unsigned link = ::if_nametoindex("zor1");
    ASSERT_FALSE((*socket)->join(link));
    if (row.source) {
      QuerySocket(row.source).send(unicast_query(key(1)));
    } else {
      ASSERT_FALSE((*socket)->send(link, unicast_query(key(1))));
    }

    const std::optional<bool> alone = unicast_answer_seen(**socket, key(1));
    ASSERT_TRUE(alone) << "no answer";
    EXPECT_EQ(*alone, row.alone);
    (*socket)->close();
    responder->close();
  }
}

TEST_F(MdnsServiceTest, AQuerierAskingAgainAndAgainGetsOneUnicastAnswer) {
  ASSERT_TRUE(testing::run_ip(
      {"-n", pair_->side(1).name(), "addr", "add", "198.18.0.3/24", "dev", "zor1"}));
  auto announced = CacheWatch::make(key(1), true);
  MdnsTiming timing = quiet_timing();
  timing.unicast_if_multicast_within = 1h;
  timing.unicast_answer_interval = 1h;  // the whole burst falls within one interval
  auto responder = start(0, key(1), 4433, {timing, announced->observer()});
  ASSERT_TRUE(responder);
  ASSERT_TRUE(announced->wait());

  auto inside = pair_->side(1).enter();
  ASSERT_TRUE(inside.entered());
  QuerySocket burst("198.18.0.3");
  for (int i = 0; i < 20; ++i) burst.send(unicast_query(key(1)));
  int answered = burst.wait_answers(key(1));
  ASSERT_GT(answered, 0) << "no unicast answer";

  // Another querier's question, asked after the burst and answered after it: once its answer is
  // here, every answer the burst got has been sent.
  QuerySocket other("198.18.0.2");
  other.send(unicast_query(key(1)));
  ASSERT_GT(other.wait_answers(key(1)), 0) << "no unicast answer for the other querier";
  answered += burst.answers_queued(key(1));
  EXPECT_EQ(answered, 1);
}

TEST_F(MdnsServiceTest, MalformedPacketsAreDroppedAndTheResponderKeepsAnswering) {
  auto announced = CacheWatch::make(key(1), true);
  auto responder = start(0, key(1), 4433, {quiet_timing(), announced->observer()});
  ASSERT_TRUE(responder);
  ASSERT_TRUE(announced->wait());

  // Sent from port 5353 to the group, so they reach the parser.
  std::vector<std::vector<std::uint8_t>> junk = {
      {},
      {0x00, 0x00},
      // A header claiming 65535 of everything.
      {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
      // One question whose name points at itself.
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 16, 0, 1},
      // A response whose record data runs past the end.
      {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 16, 0, 1, 0, 0, 0, 120, 0xff, 0xff, 1},
      // A valid query for the responder's record that also carries an unreadable known answer.
      [] {
        auto q = query_packet(key(1));
        q[7] = 1;  // one answer follows
        q.insert(q.end(), {0xc0, 0xff, 0, 16, 0, 1});
        return q;
      }(),
      std::vector<std::uint8_t>(8000, 0xc0),
  };
  {
    auto inside = pair_->side(1).enter();
    ASSERT_TRUE(inside.entered());
    QuerySocket sender("198.18.0.2");
    for (const auto& packet : junk) sender.send(packet);
  }

  // Datagrams on one link are read in order: the junk is handled before this query.
  auto querier = start(1, key(2), 4434);
  ASSERT_TRUE(querier);
  runners_[1]->run([&]() -> asio::awaitable<void> {
    auto found = co_await querier->lookup(key(1));
    EXPECT_EQ(found, addresses_of_side(0, 4433));
  });
}

TEST_F(MdnsServiceTest, CancelledLookupsEndWithNothingAndWaitingLookupsAreBounded) {
  MdnsTiming endless;
  endless.give_up_after = 24h;
  auto querier = start(1, key(2), 4434, {endless, {}});
  ASSERT_TRUE(querier);

  runners_[1]->run([&]() -> asio::awaitable<void> {
    // Into a local first: g++ 12 destroys temporaries of an expression holding a co_await twice.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto raced = co_await (querier->lookup(key(9)) || asio::post(executor, asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);

    // Fill every waiting place; one more lookup finds nothing at once instead of waiting.
    for (std::size_t i = 0; i < MdnsService::kMaxLookups; ++i) {
      asio::co_spawn(
          executor,
          [this, querier, i]() -> asio::awaitable<void> {
            auto found = co_await querier->lookup(key(static_cast<std::uint8_t>(100 + i)));
            EXPECT_TRUE(found.empty());
            if (++finished_ == MdnsService::kMaxLookups) all_finished_.set_value();
          },
          asio::detached);
    }
    // Behind the spawned lookups on this strand, so they ask the service first.
    co_await asio::post(executor, asio::use_awaitable);
    auto extra = co_await querier->lookup(key(99));
    EXPECT_TRUE(extra.empty());
    EXPECT_EQ(finished_.load(), 0u);
  });
  // Closing ends the waiting lookups, and later ones find nothing.
  querier->close();
  EXPECT_EQ(all_finished_.get_future().wait_for(30s), std::future_status::ready);
  runners_[1]->run([&]() -> asio::awaitable<void> {
    auto after_close = co_await querier->lookup(key(1));
    EXPECT_TRUE(after_close.empty());
  });
}

}  // namespace
}  // namespace zor::net::mdns
