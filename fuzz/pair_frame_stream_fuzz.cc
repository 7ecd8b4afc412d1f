// A pairing stream as a peer fills it: read_pair_frame frame after frame until the stream ends
// or a frame length is refused. The first input byte picks how the stream ends (bit 0 set: a
// read past the end hands over the short rest, like a stream that breaks its promise; clear:
// an error); the other bytes are the stream.
//
// Checked: a frame takes exactly its 4 length bytes and its payload; a refused length takes the
// 4 length bytes and nothing more, and ends the reading; every kind the accepting side sends
// goes back through write_pair_frame and read_pair_frame unchanged.
#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "fuzz_check.h"
#include "pair_message_equal.h"
#include "zor/net/pairing/frame_io.h"

namespace {

using zor::fuzz::require;
using zor::proto::Bytes;
namespace pairing = zor::net::pairing;

struct StreamError {
  std::string text;
  std::string to_string() const { return text; }
};

// Both halves of a stream in memory; every operation completes without waiting.
class MemoryStream {
 public:
  MemoryStream(zor::fuzz::Input bytes, bool short_at_end)
      : bytes_(bytes.begin(), bytes.end()), short_at_end_(short_at_end) {}

  asio::awaitable<std::expected<Bytes, StreamError>> read_exact(std::size_t n) {
    const std::size_t take = std::min(n, bytes_.size() - read_pos_);
    const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(read_pos_);
    Bytes out(from, from + static_cast<std::ptrdiff_t>(take));
    read_pos_ += take;
    if (take < n && !short_at_end_) co_return std::unexpected(StreamError{"stream ended"});
    co_return out;
  }

  asio::awaitable<std::expected<void, StreamError>> write_all(std::span<const std::uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    co_return std::expected<void, StreamError>{};
  }

  std::size_t read_pos() const { return read_pos_; }
  std::size_t size() const { return bytes_.size(); }
  std::uint32_t length_at(std::size_t pos) const {
    return std::uint32_t{bytes_[pos]} << 24 | std::uint32_t{bytes_[pos + 1]} << 16 |
           std::uint32_t{bytes_[pos + 2]} << 8 | std::uint32_t{bytes_[pos + 3]};
  }

 private:
  Bytes bytes_;
  std::size_t read_pos_ = 0;
  bool short_at_end_;
};

static_assert(pairing::PairRecvStream<MemoryStream>);
static_assert(pairing::PairSendStream<MemoryStream>);

// An exception escaping the frame code is rethrown out of run() and ends the fuzzer: peer
// bytes must never throw.
template <class T>
T run(asio::awaitable<T> work) {
  static asio::io_context context;
  std::optional<T> result;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(work)); },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  context.restart();
  context.run();
  require(result.has_value());
  return std::move(*result);
}

bool is_refused_length(const pairing::PairError& error) {
  const auto* protocol = error.get_if<pairing::PairError::Protocol>();
  return protocol != nullptr && protocol->text.starts_with("frame length ");
}

// Writes the message again as a frame on a fresh stream and reads it back.
void check_frame_round_trip(const pairing::PairMessage& message) {
  auto payload = zor::fuzz::reencode(message);
  if (!payload) return;
  const std::size_t payload_size = payload->size();
  MemoryStream stream({}, false);
  const auto wrote = run(pairing::write_pair_frame(stream, std::move(*payload)));
  if (payload_size > pairing::PAIR_FRAME_MAX) {
    require(!wrote.has_value() && stream.size() == 0);
    return;
  }
  require(wrote.has_value() && stream.size() == 4 + payload_size);
  const auto read = run(pairing::read_pair_frame(stream));
  require(read.has_value() && zor::fuzz::same_message(*read, message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  MemoryStream stream(zor::fuzz::Input(data + 1, size - 1), (data[0] & 1) != 0);
  // Every round takes at least one byte or ends the loop.
  while (true) {
    const std::size_t start = stream.read_pos();
    const std::size_t left = stream.size() - start;
    auto frame = run(pairing::read_pair_frame(stream));
    const std::size_t taken = stream.read_pos() - start;
    if (left < 4) {
      require(!frame.has_value() && frame.error().kind() == pairing::PairError::Kind::Io);
      break;
    }
    const std::uint32_t length = stream.length_at(start);
    if (length == 0 || length > pairing::PAIR_FRAME_MAX) {
      require(!frame.has_value() && is_refused_length(frame.error()) && taken == 4);
      break;
    }
    if (left - 4 < length) {
      require(!frame.has_value() && frame.error().kind() == pairing::PairError::Kind::Io);
      break;
    }
    require(taken == 4 + std::size_t{length});
    if (frame) check_frame_round_trip(*frame);
  }
  return 0;
}
