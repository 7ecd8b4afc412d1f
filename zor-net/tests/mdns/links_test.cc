// Which interfaces an endpoint announces itself on, with which addresses.
#include "mdns/links.h"

#include <gtest/gtest.h>

#include "mdns/endpoint_record.h"

namespace zor::net::mdns {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

udp::endpoint at(const char* address, std::uint16_t port) {
  return udp::endpoint(make_address(address), port);
}

// "198.18.0.1/24"
InterfaceAddress held(const std::string& text) {
  const auto slash = text.find('/');
  return {make_address(text.substr(0, slash)),
          static_cast<unsigned>(std::stoul(text.substr(slash + 1)))};
}

std::vector<InterfaceAddress> held_all(std::vector<const char*> texts) {
  std::vector<InterfaceAddress> out;
  for (const char* text : texts) out.push_back(held(text));
  return out;
}

// The three flags stand side by side as up, multicast, loopback; swapping two of them still
// compiles and quietly changes what a case tests.
NetInterface iface(unsigned index, const char* name, bool up, bool multicast, bool loopback,
                   std::vector<const char*> addresses) {
  return {index, name, up, multicast, loopback, held_all(std::move(addresses))};
}

// Shared by host() and the expected plans, so that both sides speak of the same addresses.
const std::vector<const char*> kLoopback = {"127.0.0.1/8", "::1/128"};
const std::vector<const char*> kEth0 = {"198.18.0.1/24", "fd5a:6f72::1/64", "fe80::1/64"};

// Only eth0 is fit for a wildcard bind. The others each lack something: lo is loopback, eth1 is
// down, tun0 has no multicast, eth2 has just a link-local address and eth3 has none.
const std::vector<NetInterface>& host() {
  static const std::vector<NetInterface> interfaces = {
      iface(1, "lo", true, false, true, kLoopback),
      iface(2, "eth0", true, true, false, kEth0),
      iface(3, "eth1", false, true, false, {"198.18.1.1/24"}),
      iface(4, "tun0", true, false, false, {"198.18.2.1/32"}),
      iface(5, "eth2", true, true, false, {"fe80::5/64"}),
      iface(6, "eth3", true, true, false, {}),
  };
  return interfaces;
}

TEST(LinksTest, PlansFollowTheBoundAddresses) {
  struct Case {
    const char* name;
    std::vector<udp::endpoint> bound;
    std::vector<LinkPlan> plans;
  };
  const Case cases[] = {
      {"wildcards: every multicast interface with an address, loopback left out",
       {at("0.0.0.0", 1000), at("::", 2000)},
       {{2,
         "eth0",
         true,
         true,
         {at("198.18.0.1", 1000), at("fd5a:6f72::1", 2000)},
         held_all(kEth0)}}},
      {"IPv4 wildcard: IPv6 still usable to send from",
       {at("0.0.0.0", 1000)},
       {{2, "eth0", true, true, {at("198.18.0.1", 1000)}, held_all(kEth0)}}},
      {"loopback binds: the loopback interface, over IPv4 multicast",
       {at("127.0.0.1", 1000), at("::1", 2000)},
       {{1, "lo", true, false, {at("127.0.0.1", 1000), at("::1", 2000)}, held_all(kLoopback)}}},
      {"one address: the interface holding it",
       {at("198.18.0.1", 1000)},
       {{2, "eth0", true, true, {at("198.18.0.1", 1000)}, held_all(kEth0)}}},
      {"an interface that is down", {at("198.18.1.1", 1000)}, {}},
      {"an interface without multicast", {at("198.18.2.1", 1000)}, {}},
      {"a link-local address", {at("fe80::1", 1000)}, {}},
      {"an address no interface holds", {at("198.18.9.9", 1000)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_links(c.bound, host()), c.plans);
  }
}

TEST(LinksTest, AnInterfaceAnnouncesAtMostSixteenAddresses) {
  NetInterface crowded = iface(7, "eth9", true, true, false, {});
  for (int i = 1; i <= 20; ++i) {
    crowded.addresses.push_back(held("198.18.3." + std::to_string(i) + "/24"));
  }
  // The same wildcard twice must give neither a second plan nor repeated addresses; with repeats,
  // the sixteenth entry would not be 198.18.3.16.
  const std::vector<udp::endpoint> bound = {at("0.0.0.0", 1000), at("0.0.0.0", 1000)};
  auto plans = plan_links(bound, std::vector<NetInterface>{crowded});
  ASSERT_EQ(plans.size(), 1u);
  ASSERT_EQ(plans[0].addresses.size(), kMaxAddresses);
  EXPECT_EQ(plans[0].addresses.front(), at("198.18.3.1", 1000));
  EXPECT_EQ(plans[0].addresses.back(), at("198.18.3.16", 1000));
}

TEST(LinksTest, AQuerierIsOnTheLinkWhenInOneOfItsSubnets) {
  const auto subnets = held_all({"198.18.0.1/24", "10.1.2.3/13", "fd5a:6f72::1/64"});
  struct Case {
    const char* source;
    bool on;
  };
  // fe80::1234 passes without a matching subnet, since a link-local source cannot have crossed a
  // router. The IPv4-mapped form is refused even though the address inside it would match.
  const Case cases[] = {
      {"198.18.0.77", true}, {"198.18.1.77", false},        {"10.7.255.1", true},
      {"10.8.0.1", false},   {"fd5a:6f72::99", true},       {"fd5a:6f73::1", false},
      {"fe80::1234", true},  {"::ffff:198.18.0.77", false}, {"203.0.113.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(on_link(make_address(c.source), subnets), c.on);
  }
  // With no subnets, an ordinary address is on no link.
  EXPECT_FALSE(on_link(make_address("198.18.0.77"), {}));
}

}  // namespace
}  // namespace zor::net::mdns
