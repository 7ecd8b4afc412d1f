// Seed-proof frames on a real QUIC stream between two loopback endpoints.
#include "seedproof/seedproof_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/quic_loopback.h"
#include "support/seedproof_wire.h"
#include "zor/daemon/seedproof/seed_proof_exchange.h"

namespace zor::daemon {
namespace {

using testing::bind_node;
using testing::concat;
using testing::connect_pair;
using testing::frame_header;
using testing::framed;
using testing::IoRunner;
using testing::QuicNode;

// Member order matters here. Both nodes take the runner's executor in their initialisers, so the
// runner must be declared first, and since members are destroyed in reverse order it also outlives
// the nodes.
class SeedProofFramesTest : public ::testing::Test {
 protected:
  IoRunner runtime_;
  QuicNode dialer_ = bind_node(runtime_.executor());
  QuicNode acceptor_ = bind_node(runtime_.executor());
};

// Each case writes raw bytes past the real writer, so lengths the writer would refuse can still
// reach the reader. The two bad-length cases put a good frame behind the bad one and expect a
// second empty read, which shows that a refusal holds for later reads too.
TEST_F(SeedProofFramesTest, ReaderTakesOneToMaxBytesAndNothingAfterARefusal) {
  const Bytes ok{'o', 'k'};
  const Bytes max(SEEDPROOF_FRAME_MAX, 0x5a);
  using Reads = std::vector<std::optional<Bytes>>;
  const struct {
    const char* name;
    Bytes sent;  // then the sending half is finished
    Reads want;
  } cases[] = {
      {"one byte, then the largest frame, then the end",
       concat({framed({7}), framed(max)}),
       {Bytes{7}, max, std::nullopt}},
      {"three frames in one write",
       concat({framed(ok), framed({1, 2, 3}), framed(ok)}),
       {ok, Bytes{1, 2, 3}, ok, std::nullopt}},
      {"length 0 before a good frame",
       concat({frame_header(0), framed(ok)}),
       {std::nullopt, std::nullopt}},
      {"length 65537 with its bytes before a good frame",
       concat({framed(Bytes(SEEDPROOF_FRAME_MAX + 1, 1)), framed(ok)}),
       {std::nullopt, std::nullopt}},
      {"payload cut short by the end", concat({frame_header(10), Bytes(3, 1)}), {std::nullopt}},
      {"length cut short by the end", Bytes{0, 0}, {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.run([&]() -> asio::awaitable<void> {
      auto pair = co_await connect_pair(dialer_, acceptor_);
      // The ASSERT macros of gtest contain a plain return, which a coroutine may not use, so the
      // checks inside the coroutines go through CO_ASSERT.
      CO_ASSERT(pair);
      auto out = co_await pair->dialer.open_bi();
      CO_ASSERT(out);
      const auto sent = co_await out->send.write_all(c.sent);
      CO_ASSERT(sent);
      out->send.finish();
      auto in = co_await pair->acceptor.accept_bi();
      CO_ASSERT(in);
      // One receiver serves the whole case, so what an earlier read met can affect the later ones.
      SeedProofRecv recv{std::move(in->recv)};
      Reads got;
      // The expected list also sets the number of reads. Two empty entries mean reading once more
      // after the refusal, where the good frame must not turn up.
      for (std::size_t i = 0; i < c.want.size(); ++i) {
        got.push_back(co_await read_seedproof_frame(recv, SEEDPROOF_FRAME_MAX));
      }
      EXPECT_EQ(got, c.want);
    });
  }
}

TEST_F(SeedProofFramesTest, WriterRefusesWhatNoReaderWouldTakeAndWritesNothingForIt) {
  const Bytes max(SEEDPROOF_FRAME_MAX, 0x33);
  const Bytes ok{'o', 'k'};
  const Bytes late{'l', 'a', 't', 'e'};
  const Bytes too_large(SEEDPROOF_FRAME_MAX + 1, 1);
  const Bytes empty;
  // The refused frames are absent from the expected bytes, so even a stray length prefix written
  // for one of them would break the comparison.
  const Bytes want = concat({framed(max), framed(ok)});
  runtime_.run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(dialer_, acceptor_);
    CO_ASSERT(pair);
    auto out = co_await pair->dialer.open_bi();
    CO_ASSERT(out);
    std::vector<bool> written;
    written.push_back(co_await write_seedproof_frame(out->send, empty));
    written.push_back(co_await write_seedproof_frame(out->send, too_large));
    written.push_back(co_await write_seedproof_frame(out->send, max));
    written.push_back(co_await write_seedproof_frame(out->send, ok));
    out->send.finish();
    // This payload has a valid length. It is refused because the sending half was finished one
    // line earlier.
    written.push_back(co_await write_seedproof_frame(out->send, late));
    EXPECT_EQ(written, (std::vector<bool>{false, false, true, true, false}));

    auto in = co_await pair->acceptor.accept_bi();
    CO_ASSERT(in);
    // The limit of 131072 bytes leaves ample room for one largest payload, two more bytes and both
    // length prefixes.
    auto all = co_await in->recv.read_to_end(2 * SEEDPROOF_FRAME_MAX);
    CO_ASSERT(all);
    EXPECT_EQ(*all, want);
  });
}

}  // namespace
}  // namespace zor::daemon
