// The responder and querier over real multicast, between two network namespaces joined by a veth
// pair (skipped where namespaces cannot be made).
#include "mdns/mdns_service.h"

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

// The answer to a question with the unicast-response bit, as seen by a querier on the other side:
// sent to the querier alone (true) or to the group (false); nothing after a bounded wait.
std::optional<bool> unicast_answer_seen(MulticastSocket& socket, const quic::PublicKeyBytes& k) {
  std::optional<bool> alone;
  for (int polls = 0; polls < 500 && !alone; ++polls) {
    const bool ok = socket.receive(32, [&](const Datagram& datagram) {
      auto message = decode_dns_message(datagram.bytes);
      if (!message || !message->is_response()) return;
      for (const auto& found : announcements_in(*message)) {
        if (found.key == k && found.ttl > 0) alone = !datagram.to_group;
      }
    });
    if (!ok) break;
    if (!alone) std::this_thread::sleep_for(10ms);  // polling a non-blocking socket
  }
  return alone;
}

TEST_F(MdnsServiceTest, UnicastQuestionIsAnsweredToTheQuerierUnlessTheRecordWentOutLately) {
  struct Row {
    const char* name;
    std::chrono::milliseconds within;  // the responder's "multicast lately" window
    bool alone;
  };
  const Row rows[] = {
      {"not multicast within the window: to the querier alone", 0ms, true},
      {"multicast within the window: to the whole link", 1h, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto announced = CacheWatch::make(key(1), true);
    MdnsTiming timing = quiet_timing();
    timing.unicast_unless_multicast_within = row.within;
    auto responder = start(0, key(1), 4433, {timing, announced->observer()});
    ASSERT_TRUE(responder);
    ASSERT_TRUE(announced->wait());  // the record went out to the link at start

    auto inside = pair_->side(1).enter();
    ASSERT_TRUE(inside.entered());
    auto socket = MulticastSocket::open(runners_[1]->executor(), Family::kIpv4);
    ASSERT_TRUE(socket) << socket.error().text();
    const unsigned link = ::if_nametoindex("zor1");
    ASSERT_FALSE((*socket)->join(link));
    auto query = query_packet(key(1));
    query[query.size() - 2] |= 0x80;  // the one question's class: a unicast reply is wanted
    ASSERT_FALSE((*socket)->send(link, query));

    const std::optional<bool> alone = unicast_answer_seen(**socket, key(1));
    ASSERT_TRUE(alone) << "no answer";
    EXPECT_EQ(*alone, row.alone);
    (*socket)->close();
    responder->close();
  }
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
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(kMdnsPort);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ip_mreqn out_of{};
    out_of.imr_ifindex = static_cast<int>(::if_nametoindex("zor1"));
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out_of, sizeof out_of), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    to.sin_addr.s_addr = htonl(0xe00000fb);
    for (const auto& packet : junk) {
      EXPECT_GE(::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to),
                0);
    }
    ::close(fd);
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
