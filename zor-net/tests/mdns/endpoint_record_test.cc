// The record an endpoint publishes: its name, its address strings, and what the querier and the
// responder accept of what others send.
#include "mdns/endpoint_record.h"

#include <gtest/gtest.h>

#include <numeric>

namespace zor::net::mdns {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

// The bytes count up from 0, so no two are alike and a swapped or lost byte changes the text.
quic::PublicKeyBytes counting_key() {
  quic::PublicKeyBytes key;
  std::iota(key.begin(), key.end(), 0);
  return key;
}

quic::PublicKeyBytes filled_key(std::uint8_t fill) {
  quic::PublicKeyBytes key;
  key.fill(fill);
  return key;
}

// The result of encode_txt is used unchecked: each string must fit in 255 bytes. For broken data,
// a test alters the finished record.
DnsRecord txt_record(DnsName name, const std::vector<std::string>& strings,
                     std::uint32_t ttl = 120) {
  return DnsRecord{std::move(name), kTypeTxt, kClassIn, true, ttl, *encode_txt(strings)};
}

// Mind the order: additionals come before authorities here, while DnsMessage and the packet have
// them the other way round.
DnsMessage response_with(std::vector<DnsRecord> answers, std::vector<DnsRecord> additionals = {},
                         std::vector<DnsRecord> authorities = {}) {
  DnsMessage m;
  m.flags = kFlagsResponse;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  m.authorities = std::move(authorities);
  return m;
}

TEST(EndpointRecordTest, KeysAreLowercaseBase32WithoutPadding) {
  EXPECT_EQ(base32_key(filled_key(0)), std::string(52, 'a'));
  // A key has 256 bits and a character holds 5, so 51 characters carry 255 bits and the last one
  // carries 1 bit and four zeros. For a key of all ones that is 10000, or 16, the letter "q".
  EXPECT_EQ(base32_key(filled_key(0xff)), std::string(51, '7') + "q");
  EXPECT_EQ(base32_key(counting_key()), "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq");

  for (const auto& key : {filled_key(0), filled_key(0xff), counting_key()}) {
    EXPECT_EQ(key_from_base32(base32_key(key)), key);
  }
  // Capitals are read as well, because DNS names compare without case.
  EXPECT_EQ(key_from_base32("AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ"),
            counting_key());

  const std::string good = base32_key(counting_key());
  struct Case {
    const char* name;
    std::string text;
  };
  // The last case is the subtle one: "r" is 17, or 10001, and sets one of the four spare bits. If
  // it were accepted, one key would have several spellings.
  const Case refused[] = {
      {"empty", ""},
      {"one character short", good.substr(1)},
      {"one character more", good + "a"},
      {"digit outside the alphabet", "1" + good.substr(1)},
      {"padding sign", good.substr(0, 51) + "="},
      {"a bit set past the key", std::string(51, '7') + "r"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_from_base32(c.text), std::nullopt);
  }
}

TEST(EndpointRecordTest, InstanceNameIsOneLabelUnderOurService) {
  const DnsName name = instance_name(counting_key());
  ASSERT_EQ(name.size(), 4u);
  EXPECT_EQ(name[0].size(), 52u);  // within the 63-byte label limit
  EXPECT_EQ(DnsName(name.begin() + 1, name.end()), (DnsName{"_zor-core", "_udp", "local"}));
  EXPECT_EQ(key_of_instance(name), counting_key());

  // A name that comes back in capitals must still lead to the same key.
  DnsName shouted = name;
  for (auto& label : shouted) {
    for (auto& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(key_of_instance(shouted), counting_key());

  const std::string label = name[0];
  // Each name differs from a good one in a single way: service, protocol, a label behind, a label
  // in front, no key label, or a key label that is not base32. The whole name has to match, not
  // just its end.
  const DnsName others[] = {
      {label, "_other", "_udp", "local"},
      {label, "_zor-core", "_tcp", "local"},
      {label, "_zor-core", "_udp", "local", "extra"},
      {"x", label, "_zor-core", "_udp", "local"},
      {"_zor-core", "_udp", "local"},
      {"not-base32", "_zor-core", "_udp", "local"},
  };
  for (const auto& other : others) EXPECT_EQ(key_of_instance(other), std::nullopt);
}

TEST(EndpointRecordTest, SocketAddressTexts) {
  struct Case {
    const char* text;
    std::optional<udp::endpoint> parsed;
  };
  // IPv4 stands bare and IPv6 in brackets, since "fd5a:6f72::1:443" is a valid address in itself
  // and would leave the port unclear. The port is 1 to 65535 in digits alone, with no sign before
  // it and nothing after it. Also refused are the unspecified addresses, which name no host,
  // multicast groups, addresses with a zone such as "%2", whose number means something only on the
  // sender's machine, and host names.
  const Case cases[] = {
      {"198.18.0.1:4433", udp::endpoint(make_address("198.18.0.1"), 4433)},
      {"[fd5a:6f72::1]:65535", udp::endpoint(make_address("fd5a:6f72::1"), 65535)},
      {"127.0.0.1:1", udp::endpoint(make_address("127.0.0.1"), 1)},
      {"198.18.0.1:0", std::nullopt},
      {"198.18.0.1:65536", std::nullopt},
      {"198.18.0.1:+443", std::nullopt},
      {"198.18.0.1:443x", std::nullopt},
      {"198.18.0.1:", std::nullopt},
      {"198.18.0.1", std::nullopt},
      {"0.0.0.0:443", std::nullopt},
      {"[::]:443", std::nullopt},
      {"224.0.0.251:5353", std::nullopt},
      {"[ff02::fb]:5353", std::nullopt},
      {"[fe80::1%2]:443", std::nullopt},
      {"fd5a:6f72::1:443", std::nullopt},
      {"[198.18.0.1]:443", std::nullopt},
      {"host.local:443", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_socket_address(c.text), c.parsed);
  }
}

TEST(EndpointRecordTest, AnnouncementAndQueryPackets) {
  const std::vector<udp::endpoint> addresses = {udp::endpoint(make_address("198.18.0.1"), 4433),
                                                udp::endpoint(make_address("fd5a:6f72::1"), 4434)};
  // The packet is taken apart by the codec first, and only then read with announcements_in, so a
  // failure shows whether the packet or its reading is wrong.
  auto announcement = decode_dns_message(announcement_packet(counting_key(), addresses, 120));
  ASSERT_TRUE(announcement);
  EXPECT_EQ(announcement->flags, kFlagsResponse);
  EXPECT_TRUE(announcement->questions.empty());
  ASSERT_EQ(announcement->answers.size(), 1u);
  const DnsRecord& record = announcement->answers[0];
  EXPECT_EQ(record.name, instance_name(counting_key()));
  EXPECT_EQ(record.type, kTypeTxt);
  EXPECT_EQ(record.klass, kClassIn);
  EXPECT_TRUE(record.cache_flush);
  EXPECT_EQ(record.ttl, 120u);
  EXPECT_EQ(*decode_txt(record.data),
            (std::vector<std::string>{"ip=198.18.0.1:4433", "ip=[fd5a:6f72::1]:4434"}));

  auto found = announcements_in(*announcement);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].key, counting_key());
  EXPECT_EQ(found[0].ttl, 120u);
  EXPECT_EQ(found[0].addresses, addresses);

  // A goodbye is the same packet with a TTL of 0.
  auto goodbye = decode_dns_message(announcement_packet(counting_key(), addresses, 0));
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(goodbye->answers.at(0).ttl, 0u);

  auto query = decode_dns_message(query_packet(counting_key()));
  ASSERT_TRUE(query);
  EXPECT_FALSE(query->is_response());
  ASSERT_EQ(query->questions.size(), 1u);
  EXPECT_EQ(query->questions[0],
            (DnsQuestion{instance_name(counting_key()), kTypeTxt, kClassIn, false}));
}

TEST(EndpointRecordTest, RecordCarriesAtMostSixteenAddresses) {
  std::vector<udp::endpoint> many;
  for (std::uint16_t port = 1; port <= 20; ++port) {
    many.emplace_back(make_address("198.18.0.1"), port);
  }
  // Written by endpoint_record and read back, so this checks the two together: ports 1 to 16
  // survive in their order and 17 to 20 are dropped. The next test writes twenty strings by hand
  // to check the reader's own limit.
  auto found = announcements_in(response_with({endpoint_record(counting_key(), many, 120)}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].addresses,
            std::vector<udp::endpoint>(many.begin(), many.begin() + kMaxAddresses));
}

TEST(EndpointRecordTest, OnlyOurWellFormedRecordsAreTaken) {
  const DnsName ours = instance_name(counting_key());
  const DnsName other = instance_name(filled_key(9));
  std::vector<std::string> twenty;
  for (int port = 1; port <= 20; ++port) twenty.push_back("ip=198.18.0.2:" + std::to_string(port));

  // The next three records have our name and a good address and differ from an acceptable one in
  // one respect each, so nothing else can explain why they are skipped.
  DnsRecord not_txt = txt_record(ours, {"ip=198.18.0.1:1"});
  not_txt.type = 1;
  DnsRecord not_in = txt_record(ours, {"ip=198.18.0.1:1"});
  not_in.klass = 3;
  DnsRecord broken = txt_record(ours, {"ip=198.18.0.1:1"});
  broken.data.push_back(9);  // a string length with nothing behind it

  auto found = announcements_in(
      response_with({txt_record({"printer", "_ipp", "_tcp", "local"}, {"ip=198.18.0.9:631"}),
                     not_txt, not_in, broken,
                     txt_record(ours, {"v=9", "ip=198.18.0.1:1", "ip=nonsense", "IP=198.18.0.1:2",
                                       "ip=198.18.0.1:1", "ip=[fd5a:6f72::1]:3"})},
                    {txt_record(other, twenty, 0)},
                    {txt_record(instance_name(filled_key(7)), {"ip=198.18.0.7:7"})}));
  // Seven records go in and two come out. In ours, "v=9" and "ip=nonsense" are passed over without
  // spoiling the rest, "IP=" counts as "ip=", and the repeated port 1 is kept once. Addresses stay
  // in the order in which they were first seen.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].key, counting_key());
  EXPECT_EQ(found[0].addresses,
            (std::vector<udp::endpoint>{udp::endpoint(make_address("198.18.0.1"), 1),
                                        udp::endpoint(make_address("198.18.0.1"), 2),
                                        udp::endpoint(make_address("fd5a:6f72::1"), 3)}));
  // From the additional section; the authority section is not read.
  EXPECT_EQ(found[1].key, filled_key(9));
  // A TTL of 0 is reported rather than dropped, so that the caller can tell a goodbye.
  EXPECT_EQ(found[1].ttl, 0u);
  EXPECT_EQ(found[1].addresses.size(), kMaxAddresses);
}

TEST(EndpointRecordTest, QueriesForOurRecordUnlessTheyKnowIt) {
  const std::vector<udp::endpoint> addresses = {udp::endpoint(make_address("198.18.0.1"), 4433)};
  const DnsRecord current = endpoint_record(counting_key(), addresses, kRecordTtl);
  const DnsName ours = instance_name(counting_key());
  // The known answers travel in the answer section of the query; that is how a querier says what
  // it already has.
  auto query = [](DnsName name, std::uint16_t type, std::uint16_t klass,
                  std::vector<DnsRecord> known = {}) {
    DnsMessage m;
    m.questions.push_back({std::move(name), type, klass, false});
    m.answers = std::move(known);
    return m;
  };
  DnsRecord known_fresh = current;
  // Half the TTL is still enough to keep us silent, one second less is not. With a TTL of 120, a
  // known record with 60 left suppresses the answer and one with 59 does not.
  known_fresh.ttl = kRecordTtl / 2;
  DnsRecord known_stale = current;
  known_stale.ttl = kRecordTtl / 2 - 1;
  // Same name and full TTL but no addresses: a querier holding outdated data must get an answer
  // however fresh its copy is.
  DnsRecord known_other_data = endpoint_record(counting_key(), {}, kRecordTtl);

  struct Case {
    const char* name;
    DnsMessage query;
    bool wanted;
  };
  const Case cases[] = {
      {"TXT for our name", query(ours, kTypeTxt, kClassIn), true},
      {"ANY type", query(ours, kTypeAny, kClassIn), true},
      {"ANY class", query(ours, kTypeTxt, kClassAny), true},
      {"our name in capitals",
       query(DnsName{base32_key(counting_key()), "_ZOR-CORE", "_UDP", "LOCAL"}, kTypeTxt, kClassIn),
       true},
      {"another endpoint's name", query(instance_name(filled_key(9)), kTypeTxt, kClassIn), false},
      {"an address type", query(ours, 1, kClassIn), false},
      {"known with half its TTL left", query(ours, kTypeTxt, kClassIn, {known_fresh}), false},
      {"known with less than half left", query(ours, kTypeTxt, kClassIn, {known_stale}), true},
      {"known with other addresses", query(ours, kTypeTxt, kClassIn, {known_other_data}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // current is the record we would send, and the known answers are measured against its data and
    // TTL.
    EXPECT_EQ(query_wants(c.query, counting_key(), current), c.wanted);
  }
}

}  // namespace
}  // namespace zor::net::mdns
