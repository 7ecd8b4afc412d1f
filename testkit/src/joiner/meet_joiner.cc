#include "zor/testkit/meet_joiner.h"

#include <utility>

#include "zor/net/endpoint.h"
#include "zor/net/pairing/meet.h"
#include "zor/net/pairing/rendezvous.h"
#include "zor/proto/big_endian.h"

namespace zor::testkit {
namespace {

// Far more than any address record needs, so a runaway reply cannot keep the joiner reading.
constexpr std::size_t kReplyLimit = 65536 + 4;

}  // namespace

net::AddressRecord meet_point_record(std::string_view subnet, std::uint64_t step,
                                     const std::vector<asio::ip::udp::endpoint>& where) {
  namespace pairing = net::pairing;
  net::AddressRecord record{
      pairing::rendezvous_endpoint_key(pairing::rendezvous_secret(subnet, step)).public_key(), {}};
  for (const auto& address : where) record.addrs.insert(net::TransportAddr::Ip(address));
  return record;
}

asio::awaitable<quic::Result<quic::Connection>> connect_meet(quic::Endpoint& joiner,
                                                             net::AddressRecord meet) {
  quic::PeerAddress peer = net::peer_address_of(meet);
  co_return co_await joiner.connect(std::move(peer), std::string(net::pairing::kMeetProtocol));
}

asio::awaitable<std::expected<proto::Bytes, std::string>> request_meet(quic::Connection conn,
                                                                       proto::Bytes probe) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return std::unexpected("open_bi: " + stream.error().message());
  if (!probe.empty()) {
    auto wrote = co_await stream->send.write_all(probe);
    if (!wrote) co_return std::unexpected("write probe: " + wrote.error().message());
  }
  stream->send.finish();
  auto reply = co_await stream->recv.read_to_end(kReplyLimit);
  if (!reply) co_return std::unexpected("read reply: " + reply.error().message());
  co_return std::move(*reply);
}

asio::awaitable<std::expected<proto::Bytes, std::string>> run_meet_joiner(quic::Endpoint& joiner,
                                                                          net::AddressRecord meet,
                                                                          proto::Bytes probe) {
  auto conn = co_await connect_meet(joiner, std::move(meet));
  if (!conn) co_return std::unexpected("connect: " + conn.error().message());
  auto reply = co_await request_meet(*conn, std::move(probe));
  conn->close(0, "");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(*reply);
}

asio::awaitable<std::optional<quic::CloseReason>> hold_meet_request(quic::Endpoint& joiner,
                                                                    net::AddressRecord meet,
                                                                    std::function<void()> midway) {
  auto conn = co_await connect_meet(joiner, std::move(meet));
  if (!conn) co_return std::nullopt;
  auto stream = co_await conn->open_bi();
  if (!stream) co_return std::nullopt;
  const proto::Bytes part = {'p'};
  auto wrote = co_await stream->send.write_all(part);
  if (!wrote) co_return std::nullopt;
  midway();
  auto closed = co_await conn->closed();
  if (!closed) co_return std::nullopt;
  co_return *closed;
}

std::optional<std::string> meet_reply_json(std::span<const std::uint8_t> reply) {
  if (reply.size() < 4) return std::nullopt;
  const std::size_t length = read_be32(reply);
  if (reply.size() - 4 != length) return std::nullopt;
  return std::string(reply.begin() + 4, reply.end());
}

}  // namespace zor::testkit
