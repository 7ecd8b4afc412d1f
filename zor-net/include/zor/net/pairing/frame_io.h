// Pairing frames on a stream: a u32 big-endian payload length L (1 <= L <= PAIR_FRAME_MAX),
// then the payload.
//
//   auto message = co_await read_pair_frame(recv);
//   if (!message) co_return std::unexpected(message.error());
//   auto sent = co_await write_pair_frame(send, encode_announce(epoch));
//
// The stream halves are anything shaped like the QUIC layer's: awaitable read_exact(n) giving
// std::expected<bytes, E> and write_all(bytes) giving std::expected<void, E>, where E shows as
// text through to_string(), message() or a conversion to std::string (an in-memory stream in
// tests). The halves
// are borrowed and must outlive the operation. A read holds at most one payload buffer, made
// only after its length passed the check. Either operation may be dropped where it waits; the
// stream is then in an unknown state and must not be used for pairing frames again, and neither
// may a receiving half after a refused frame length.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zor/net/pairing/pair_error.h"
#include "zor/net/pairing/wire.h"
#include "zor/proto/crypto.h"

namespace zor::net::pairing {

namespace frame_io_detail {

template <class A>
struct AwaitableResult {};
template <class T, class Executor>
struct AwaitableResult<asio::awaitable<T, Executor>> {
  using type = T;
};

template <class T>
struct ExpectedParts {};
template <class T, class E>
struct ExpectedParts<std::expected<T, E>> {
  using value_type = T;
  using error_type = E;
};

template <class A>
using Awaited = typename AwaitableResult<A>::type;
template <class A>
using AwaitedValue = typename ExpectedParts<Awaited<A>>::value_type;
template <class A>
using AwaitedError = typename ExpectedParts<Awaited<A>>::error_type;

}  // namespace frame_io_detail

template <class E>
concept StreamErrorText = requires(const E& e) {
  { e.to_string() } -> std::convertible_to<std::string>;
}
|| requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
}
|| std::convertible_to<const E&, std::string>;

// read_exact(n) gives exactly n bytes or an error.
template <class S>
concept PairRecvStream = requires(S& s, std::size_t n) {
  requires std::convertible_to<frame_io_detail::AwaitedValue<decltype(s.read_exact(n))>,
                               std::span<const std::uint8_t>>;
  requires StreamErrorText<frame_io_detail::AwaitedError<decltype(s.read_exact(n))>>;
};

// write_all(bytes) completes once the stream has taken every byte.
template <class S>
concept PairSendStream = requires(S& s, std::span<const std::uint8_t> bytes) {
  requires std::is_void_v<frame_io_detail::AwaitedValue<decltype(s.write_all(bytes))>>;
  requires StreamErrorText<frame_io_detail::AwaitedError<decltype(s.write_all(bytes))>>;
};

template <StreamErrorText E>
std::string stream_error_text(const E& error) {
  if constexpr (requires { error.to_string(); }) {
    return error.to_string();
  } else if constexpr (requires { error.message(); }) {
    return error.message();
  } else {
    return std::string(error);
  }
}

// PairError::Protocol "frame length {} out of range" when a payload of `length` bytes may not
// travel in one frame; nothing otherwise.
std::optional<PairError> check_frame_length(std::size_t length);

// PairError::Io "<step>: stream gave {} of {} bytes", for a stream half that broke its promise
// of exactly n bytes.
PairError short_read_error(std::string_view step, std::size_t got, std::size_t wanted);

// Reads one frame and decodes it. A refused length reads nothing after the 4 length bytes.
template <PairRecvStream R>
asio::awaitable<std::expected<PairMessage, PairError>> read_pair_frame(R& recv) {
  auto header = co_await recv.read_exact(4);
  if (!header) {
    co_return std::unexpected(PairError::Io{"read len: " + stream_error_text(header.error())});
  }
  const std::span<const std::uint8_t> len_bytes(*header);
  if (len_bytes.size() != 4)
    co_return std::unexpected(short_read_error("read len", len_bytes.size(), 4));
  const std::size_t length = (std::size_t{len_bytes[0]} << 24) | (std::size_t{len_bytes[1]} << 16) |
                             (std::size_t{len_bytes[2]} << 8) | std::size_t{len_bytes[3]};
  if (std::optional<PairError> refused = check_frame_length(length)) {
    co_return std::unexpected(std::move(*refused));
  }
  auto payload = co_await recv.read_exact(length);
  if (!payload) {
    co_return std::unexpected(PairError::Io{"read body: " + stream_error_text(payload.error())});
  }
  const std::span<const std::uint8_t> body(*payload);
  if (body.size() != length)
    co_return std::unexpected(short_read_error("read body", body.size(), length));
  co_return decode_pair_message(body);
}

// Writes the length, then the payload; neither flushes nor finishes the stream. A payload of 0
// or more than PAIR_FRAME_MAX bytes, which no reader would take, is refused with nothing
// written.
template <PairSendStream S>
asio::awaitable<std::expected<void, PairError>> write_pair_frame(S& send, proto::Bytes payload) {
  if (std::optional<PairError> refused = check_frame_length(payload.size())) {
    co_return std::unexpected(std::move(*refused));
  }
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, 4> header = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  auto wrote_header = co_await send.write_all(std::span<const std::uint8_t>(header));
  if (!wrote_header) {
    co_return std::unexpected(
        PairError::Io{"write len: " + stream_error_text(wrote_header.error())});
  }
  auto wrote_payload = co_await send.write_all(std::span<const std::uint8_t>(payload));
  if (!wrote_payload) {
    co_return std::unexpected(
        PairError::Io{"write body: " + stream_error_text(wrote_payload.error())});
  }
  co_return std::expected<void, PairError>{};
}

}  // namespace zor::net::pairing
