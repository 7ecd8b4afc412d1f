// accept_pairing: takes the joiner's stream and Hello, and lets the ceremony run only for a held
// subnet that the rate limiter admits.
#include <asio/cancellation_state.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "pairing/ceremony_internal.h"
#include "zor/net/pairing/ceremony.h"
#include "zor/net/pairing/frame_io.h"

namespace zor::net::pairing {
namespace {

using namespace asio::experimental::awaitable_operators;

// A plain function: g++ 12 rejects brace-initialising an aggregate that holds arrays inside a
// coroutine.
CeremonyContext make_context(const PairMessage::Hello& hello, const store::SubnetRecord& record,
                             const store::RosterStore& roster,
                             const proto::NodePublicKey& dialer_key,
                             const proto::NodePublicKey& own_key, std::uint64_t now) {
  store::RosterStore lists = roster.for_subnet(hello.subnet);
  return CeremonyContext{hello.subnet,
                         std::move(lists.members),
                         std::move(lists.tombstones),
                         hello.step,
                         record.epoch,
                         dialer_key,
                         own_key,
                         now,
                         record.seed_bytes()};
}

AbortReason abort_reason_of(const RateLimitError& error) {
  switch (error.kind()) {
    case RateLimitError::Kind::Busy:
      return AbortReason::Busy;
    case RateLimitError::Kind::Limited:
      return AbortReason::RateLimited;
  }
  return AbortReason::Busy;
}

std::uint64_t abort_value_of(const RateLimitError& error) {
  const RateLimitError::Limited* limited = error.limited();
  return limited == nullptr ? 0 : limited->seconds;
}

struct Opening {
  quic::BiStream stream;
  PairMessage first;
};

// The joiner's stream and its first message.
asio::awaitable<std::expected<Opening, PairError>> read_opening(quic::Connection& connection) {
  auto stream = co_await connection.accept_bi();
  if (!stream) {
    co_return std::unexpected(PairError::Io{"accept_bi: " + stream.error().message()});
  }
  auto first = co_await read_pair_frame(stream->recv);
  if (!first) co_return std::unexpected(first.error());
  co_return Opening{std::move(*stream), std::move(*first)};
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

}  // namespace

std::expected<proto::NodePublicKey, PairError> dialer_key_of(
    const quic::PublicKeyBytes& remote_id) {
  auto key = proto::NodePublicKey::from_bytes(remote_id);
  if (!key)
    return std::unexpected(PairError::Protocol{"invalid remote id: " + key.error().to_string()});
  return *key;
}

asio::awaitable<std::expected<PairingOutcome, PairError>> accept_pairing(
    quic::Connection connection, proto::NodePublicKey own_key, const store::SubnetStore& subnets,
    const store::RosterStore& roster, PairRateLimiter& limiter, std::uint64_t now,
    std::chrono::milliseconds hello_limit) {
  auto dialer_key = dialer_key_of(connection.remote_key());
  if (!dialer_key) co_return std::unexpected(dialer_key.error());

  // A joiner that connects and then says nothing would otherwise hold the node's one ceremony
  // slot for the caller's whole limit, before the limiter ever hears of it.
  auto opened = co_await (read_opening(connection) || sleep_for(hello_limit));
  if (opened.index() == 1) {
    connection.close(0, "no Hello");
    co_return std::unexpected(
        PairError::Io{"read Hello: no Hello within " + seconds_text(hello_limit)});
  }
  auto& opening = std::get<0>(opened);
  if (!opening) co_return std::unexpected(opening.error());
  auto* stream = &opening->stream;
  const auto* hello = opening->first.get_if<PairMessage::Hello>();
  if (hello == nullptr) co_return std::unexpected(unexpected_message("Hello", opening->first));

  const store::SubnetRecord* record = subnets.find(hello->subnet);
  // Each refusal is announced first; an Abort that cannot be written is reported in place of
  // the refusal it announced.
  if (record == nullptr) {
    auto aborted = co_await send_abort(stream->send, AbortReason::UnknownSubnet, 0);
    if (!aborted) co_return std::unexpected(aborted.error());
    co_return std::unexpected(PairError::UnknownSubnet{hello->subnet});
  }

  const auto admitted = limiter.check(hello->subnet, now);
  if (!admitted) {
    const RateLimitError& why = admitted.error();
    auto aborted = co_await send_abort(stream->send, abort_reason_of(why), abort_value_of(why));
    if (!aborted) co_return std::unexpected(aborted.error());
    co_return std::unexpected(PairError::Refused{why});
  }

  CeremonyContext context = make_context(*hello, *record, roster, *dialer_key, own_key, now);
  auto rounds = co_await run_acceptor_rounds(stream->send, stream->recv, std::move(context));
  // A caller that gave up on the ceremony (its time limit) cancelled it: the limiter is not told,
  // so it keeps the subnet running and later counts the ceremony as abandoned.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() == asio::cancellation_type::none) {
    if (rounds) {
      limiter.record_success(hello->subnet);
    } else {
      limiter.record_failure(hello->subnet, now);
    }
  }
  if (!rounds) co_return std::unexpected(rounds.error());
  co_return pairing_outcome(*dialer_key, hello->subnet, hello->intro);
}

}  // namespace zor::net::pairing
