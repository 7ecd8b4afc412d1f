// serve_meet and answer_meet: the member's side of the meet exchange.
#include "zor/net/pairing/meet.h"

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "zor/net/pairing/rendezvous.h"
#include "zor/proto/big_endian.h"

namespace zor::net::pairing {
namespace {

MeetError step_error(std::string_view step, const std::string& text) {
  return MeetError::Protocol{std::string(step) + ": " + text};
}

// The whole reply, so that it leaves in one write: the JSON's length, then the JSON.
std::expected<std::vector<std::uint8_t>, std::string> meet_reply(const AddressRecord& addr) {
  std::string json;
  try {
    json = addr.to_json().dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::vector<std::uint8_t> reply;
  reply.reserve(4 + json.size());
  append_be32(reply, static_cast<std::uint32_t>(json.size()));
  reply.insert(reply.end(), json.begin(), json.end());
  return reply;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<quic::Endpoint>, EndpointError>> serve_meet(
    std::string subnet, std::uint64_t step, RelayMode relay_mode, bool no_local_lookup,
    BindMode bind) {
  const proto::NodeKey key = rendezvous_endpoint_key(rendezvous_secret(subnet, step));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::vector<std::string> protocols;
  protocols.emplace_back(kMeetProtocol);
  co_return bind_endpoint(executor, key, std::move(relay_mode), no_local_lookup,
                          std::move(protocols), bind);
}

asio::awaitable<std::expected<void, MeetError>> answer_meet(
    std::shared_ptr<quic::Endpoint> meet_endpoint, AddressRecord addr) {
  // The platform hands out a connection only once its handshake is done, so accepting it and
  // waiting for the handshake cannot fail on their own here. A joiner that has already gone is
  // still this call's joiner: its answer fails at the stream, it does not wait for another.
  auto conn = co_await meet_endpoint->accept();
  if (!conn) co_return std::unexpected(meet_closed_error());

  auto stream = co_await conn->accept_bi();
  if (!stream) co_return std::unexpected(step_error("accept_bi", stream.error().message()));

  // The probe's content means nothing; reading it to its end tells that the joiner is ready.
  auto probe = co_await stream->recv.read_to_end(MEET_PROBE_MAX);
  if (!probe) co_return std::unexpected(step_error("read probe", probe.error().message()));

  auto reply = meet_reply(addr);
  if (!reply) co_return std::unexpected(step_error("encode addr", reply.error()));
  auto wrote = co_await stream->send.write_all(*reply);
  if (!wrote) co_return std::unexpected(step_error("write addr", wrote.error().message()));
  stream->send.finish();

  // The joiner closes once it has read the reply; any other end of the connection is as good.
  auto closed = co_await conn->closed();
  static_cast<void>(closed);
  co_return std::expected<void, MeetError>{};
}

}  // namespace zor::net::pairing
