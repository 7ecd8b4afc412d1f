// The joining side of a meet exchange, which the node itself never plays: it knows a subnet's
// name and a step, derives the meet point's identifier from them, and asks it for a member's
// main address.
//
//   net::AddressRecord meet = meet_point_record("home", step, {meet_socket_address});
//   auto reply = co_await run_meet_joiner(*joiner_endpoint, meet, {});
//   CO_ASSERT(reply);
//   std::optional<std::string> json = meet_reply_json(*reply);  // the member's address record
//
// This platform has no address lookup, so the caller says where the meet point listens; the
// connection still proves that the endpoint there holds the derived key. The joiner's endpoint
// is borrowed and must outlive each operation; it needs no protocol of its own.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zor/net/endpoint_address.h"
#include "zor/proto/crypto.h"
#include "zor/quic/connection/connection.h"
#include "zor/quic/endpoint/endpoint.h"

namespace zor::testkit {

// The meet point of (subnet, step): the derived identifier, at the given socket addresses.
net::AddressRecord meet_point_record(std::string_view subnet, std::uint64_t step,
                                     const std::vector<asio::ip::udp::endpoint>& where);

// Connects to a meet point with the meet protocol.
asio::awaitable<quic::Result<quic::Connection>> connect_meet(quic::Endpoint& joiner,
                                                             net::AddressRecord meet);

// One request on an open connection: opens a stream, sends `probe` and finishes, then reads
// everything the meet point sends up to the end of its stream. Fails with "<step>: <error>".
asio::awaitable<std::expected<proto::Bytes, std::string>> request_meet(quic::Connection conn,
                                                                       proto::Bytes probe);

// The whole exchange: connect, one request, then close the connection.
asio::awaitable<std::expected<proto::Bytes, std::string>> run_meet_joiner(quic::Endpoint& joiner,
                                                                          net::AddressRecord meet,
                                                                          proto::Bytes probe);

// A request left half-sent: opens a stream, sends one byte of a probe, calls `midway` (which
// should make the meet point go away), and gives how the connection then ended; nothing when a
// step before it failed.
asio::awaitable<std::optional<quic::CloseReason>> hold_meet_request(quic::Endpoint& joiner,
                                                                    net::AddressRecord meet,
                                                                    std::function<void()> midway);

// The JSON text of a reply whose 4-byte big-endian length counts exactly the bytes after it;
// nothing for any other reply.
std::optional<std::string> meet_reply_json(std::span<const std::uint8_t> reply);

}  // namespace zor::testkit
