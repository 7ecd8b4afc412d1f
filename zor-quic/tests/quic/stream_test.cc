// Streams: flow control and credit, stream limits, resets and the read helpers' edge cases.
#include <sodium.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "test_support.h"

namespace zor::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// A connected pair of endpoints with one connection between them.
class StreamTest : public ::testing::Test {
 protected:
  // Gives each test default settings on both ends. A test that needs others drops the two
  // endpoints and calls bind() again.
  void SetUp() override { bind(TransportConfig{}); }

  // Only the acceptor takes `acceptor_config`; the dialer keeps the defaults. The seeds 1 and 2
  // give the two endpoints different identities.
  void bind(const TransportConfig& acceptor_config) {
    acceptor_ = bind_loopback(runner_.executor(), 1, {"zor-test/a"}, acceptor_config);
    dialer_ = bind_loopback(runner_.executor(), 2, {});
    ASSERT_TRUE(acceptor_ && dialer_);
  }

  // Connects and accepts; fails the test (returns false) when either side fails.
  asio::awaitable<bool> connect() {
    // The dial is awaited to its end before accept() is called, so the acceptor must complete the
    // handshake and keep the connection with no accept waiting.
    auto dialed = co_await dialer_->connect(address_of(*acceptor_), "zor-test/a");
    auto accepted = co_await acceptor_->accept();
    if (!dialed || !accepted) {
      ADD_FAILURE() << "connect or accept failed";
      co_return false;
    }
    dialed_.emplace(*dialed);
    accepted_.emplace(*accepted);
    co_return true;
  }

  // Members are destroyed in reverse order: the connections go first, then the endpoints, and last
  // the runner whose executor the endpoints were bound with.
  IoRunner runner_;
  std::shared_ptr<Endpoint> acceptor_;
  std::shared_ptr<Endpoint> dialer_;
  std::optional<Connection> dialed_;
  std::optional<Connection> accepted_;
};

// Random content makes a lost, repeated or swapped piece change the digest; a constant fill would
// hide a swap.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  randombytes_buf(out.data(), out.size());
  return out;
}

// An unkeyed 32-byte BLAKE2b hash, so a mismatch compares and prints 32 bytes instead of
// megabytes.
std::array<std::uint8_t, 32> digest(const std::vector<std::uint8_t>& data) {
  std::array<std::uint8_t, 32> out;
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

TEST_F(StreamTest, LargeTransferArrivesIntactInBothDirections) {
  // Several times the connection window, so credit must flow back as the reader consumes.
  const auto upload = random_bytes(40 << 20);
  const auto download = random_bytes(3 << 20);
  runner_.run(
      [&]() -> asio::awaitable<void> {
        CO_ASSERT(co_await connect());
        auto sender = [&]() -> asio::awaitable<void> {
          auto s = co_await dialed_->open_bi();
          CO_ASSERT_OK(s);
          // 40 MiB in steps of 64 KiB makes exactly 640 writes; std::min would only shorten the
          // last one if the size were no multiple of 65536.
          for (std::size_t off = 0; off < upload.size(); off += 65536) {
            std::size_t n = std::min<std::size_t>(65536, upload.size() - off);
            CO_ASSERT_OK(co_await s->send.write_all(std::span(upload).subspan(off, n)));
          }
          s->send.finish();
          // The limit equals the expected length, so a single byte too many would fail the read
          // with kTooLong.
          auto back = co_await s->recv.read_to_end(download.size());
          CO_ASSERT_OK(back);
          EXPECT_EQ(digest(*back), digest(download));
        };
        auto receiver = [&]() -> asio::awaitable<void> {
          auto s = co_await accepted_->accept_bi();
          CO_ASSERT_OK(s);
          std::vector<std::uint8_t> got;
          // A piece that is not empty brings at least one byte, so this many turns suffice for the
          // data, and a stream that never ended could not loop forever.
          for (std::size_t i = 0; i < upload.size(); ++i) {
            auto piece = co_await s->recv.read_some(65536);
            CO_ASSERT_OK(piece);
            if (piece->empty()) break;
            EXPECT_LE(piece->size(), 65536u);
            got.insert(got.end(), piece->begin(), piece->end());
          }
          EXPECT_EQ(got.size(), upload.size());
          EXPECT_EQ(digest(got), digest(upload));
          CO_ASSERT_OK(co_await s->send.write_all(download));
          s->send.finish();
        };
        // Both must run at once: the sender waits for the download, which the receiver writes only
        // after it has read the whole upload.
        co_await (sender() && receiver());
      },
      120s);
}

// Writes of odd sizes (which share send blocks) read back as blocks: in order, at most a block
// each, in a pool slot exactly when at least half a block; the end reads as an empty block, a
// reset as the reset, and a read of nothing is refused.
TEST_F(StreamTest, BlockReadsKeepOrderAndReportTheEndAndResets) {
  const auto upload = random_bytes(3 << 20);
  const std::size_t writes[] = {1, 1000, 40'000, 70'000, 3, 65'536, 200'000, 32'767};
  runner_.run(
      [&]() -> asio::awaitable<void> {
        CO_ASSERT(co_await connect());
        auto sender = [&]() -> asio::awaitable<void> {
          auto s = co_await dialed_->open_bi();
          CO_ASSERT_OK(s);
          for (std::size_t off = 0, i = 0; off < upload.size(); ++i) {
            // The eight sizes add up to 409,307 bytes, so 3 MiB takes seven full rounds and seven
            // writes of the eighth; there 200,000 is cut to the 104,039 bytes still left.
            const std::size_t n = std::min(writes[i % std::size(writes)], upload.size() - off);
            CO_ASSERT_OK(co_await s->send.write_all(std::span(upload).subspan(off, n)));
            off += n;
          }
          s->send.finish();
        };
        auto receiver = [&]() -> asio::awaitable<void> {
          auto s = co_await accepted_->accept_bi();
          CO_ASSERT_OK(s);
          std::vector<std::uint8_t> got;
          for (std::size_t i = 0; i < upload.size(); ++i) {
            auto block = co_await s->recv.read_block(1 << 20);
            CO_ASSERT_OK(block);
            if (block->empty()) break;
            EXPECT_LE(block->size(), kStreamBlock);
            EXPECT_EQ(block->pooled(), block->size() >= kStreamBlock / 2) << block->size();
            got.insert(got.end(), block->begin(), block->end());
          }
          EXPECT_EQ(got.size(), upload.size());
          EXPECT_EQ(digest(got), digest(upload));
          // The end is lasting: a read after the empty block gives an empty block again, not an
          // error.
          auto after_end = co_await s->recv.read_block(10);
          CO_ASSERT_OK(after_end);
          EXPECT_TRUE(after_end->empty());
        };
        co_await (sender() && receiver());

        auto cut = co_await dialed_->open_bi();
        CO_ASSERT_OK(cut);
        CO_ASSERT_OK(co_await cut->send.write_all(as_bytes("partial")));
        auto in = co_await accepted_->accept_bi();
        CO_ASSERT_OK(in);
        // The refused read must not consume anything, since read_exact(7) below still expects all
        // of "partial".
        auto zero = co_await in->recv.read_block(0);
        CO_ASSERT(!zero);
        EXPECT_EQ(zero.error().code, ErrorCode::kInvalidArgument);
        CO_ASSERT_OK(co_await in->recv.read_exact(7));
        // Sent only once all seven bytes are read, so the next read has nothing but the reset to
        // report.
        cut->send.reset(9);
        auto reset = co_await in->recv.read_block(10);
        CO_ASSERT(!reset);
        EXPECT_EQ(reset.error().message(), "stream reset by peer: code 9");
      },
      120s);
}

// Runs 250 streams one after another over a connection that allows 100 at a time, so the later
// opens succeed only if ended streams give their credit back.
TEST_F(StreamTest, MoreStreamsThanTheLimitWhenEachEnds) {
  TransportConfig config;
  // `config` is bound to nothing; it shows the default that SetUp() used. Should that default grow
  // to 250 or more, the test would no longer pass the limit, so it stops here.
  ASSERT_EQ(config.max_streams_bidi, 100u);
  runner_.run(
      [&]() -> asio::awaitable<void> {
        CO_ASSERT(co_await connect());
        constexpr int kStreams = 250;
        auto dialing = [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kStreams; ++i) {
            auto s = co_await dialed_->open_bi();
            CO_ASSERT_OK(s);
            std::string text = std::to_string(i);
            CO_ASSERT_OK(co_await s->send.write_all(as_bytes(text)));
            s->send.finish();
            // Waiting for the end of the echo means both directions are finished before the next
            // open. The longest text, "249", is well within 16 bytes.
            auto echo = co_await s->recv.read_to_end(16);
            CO_ASSERT_OK(echo);
            EXPECT_EQ(as_text(*echo), text);
          }
        };
        auto accepting = [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kStreams; ++i) {
            auto s = co_await accepted_->accept_bi();
            CO_ASSERT_OK(s);
            auto text = co_await s->recv.read_to_end(16);
            CO_ASSERT_OK(text);
            CO_ASSERT_OK(co_await s->send.write_all(*text));
            s->send.finish();
          }
        };
        co_await (dialing() && accepting());
      },
      60s);
}

TEST_F(StreamTest, OpeningWaitsAtTheLimitUntilAStreamEnds) {
  TransportConfig small;
  small.max_streams_bidi = 3;
  // SetUp() has already bound a pair with the default limit. Both are released so that bind() can
  // make a pair whose acceptor grants only three streams.
  acceptor_.reset();
  dialer_.reset();
  bind(small);
  runner_.run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await connect());
    std::vector<BiStream> open;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await dialed_->open_bi();
      CO_ASSERT_OK(s);
      // The acceptor learns of a stream from its first bytes, so without this write accept_bi()
      // below would have nothing to return.
      CO_ASSERT_OK(co_await s->send.write_all(as_bytes("x")));
      // Kept alive on purpose: dropping a stream here would reset its unfinished sending half and
      // disturb the count of open streams.
      open.push_back(std::move(*s));
    }
    // The operator || takes whichever finishes first and cancels the other, so index 1 means the
    // sleep won. The cancelled open must not hold on to a place, or it would use up the single
    // credit freed below.
    auto blocked = co_await (dialed_->open_bi() || sleep_for(200ms));
    EXPECT_EQ(blocked.index(), 1u) << "a fourth stream opened past the limit of 3";

    // The acceptor ends one stream completely; its credit lets the fourth open.
    auto first = co_await accepted_->accept_bi();
    CO_ASSERT_OK(first);
    // A bidirectional stream ends only when both directions do, so each side finishes its sending
    // half and the other reads to the end. This counts on streams being accepted in the order they
    // were opened.
    open.front().send.finish();
    CO_ASSERT_OK(co_await first->recv.read_to_end(8));
    first->send.finish();
    CO_ASSERT_OK(co_await open.front().recv.read_to_end(8));
    auto fourth = co_await dialed_->open_bi();
    CO_ASSERT_OK(fourth);
  });
}

TEST_F(StreamTest, ResetReachesTheReaderWithItsCode) {
  runner_.run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await connect());
    auto s = co_await dialed_->open_bi();
    CO_ASSERT_OK(s);
    CO_ASSERT_OK(co_await s->send.write_all(as_bytes("partial")));
    // The peer must have seen the stream: one reset before its first byte left is never seen.
    auto in = co_await accepted_->accept_bi();
    CO_ASSERT_OK(in);
    CO_ASSERT_OK(co_await in->recv.read_exact(7));
    s->send.reset(7);
    // A reset is not an end: the read must fail as a whole, not return the bytes so far as if they
    // were complete.
    auto all = co_await in->recv.read_to_end(1024);
    CO_ASSERT(!all);
    EXPECT_EQ(all.error().code, ErrorCode::kStreamReset);
    EXPECT_EQ(all.error().message(), "stream reset by peer: code 7");
  });
}

// The inner scope destroys the sending half without finish(), and the reader must then see a reset
// with code 0, not a normal end.
TEST_F(StreamTest, DroppingAnUnfinishedSendingHalfResetsIt) {
  runner_.run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await connect());
    std::optional<RecvStream> kept;
    std::optional<BiStream> in;
    {
      auto s = co_await dialed_->open_bi();
      CO_ASSERT_OK(s);
      CO_ASSERT_OK(co_await s->send.write_all(as_bytes("cut off")));
      // Moved out so that only the sending half dies with the scope; the receiving half would
      // otherwise be dropped along with it.
      kept.emplace(std::move(s->recv));
      auto accepted = co_await accepted_->accept_bi();
      CO_ASSERT_OK(accepted);
      in.emplace(std::move(*accepted));
      // Three of the seven bytes are enough to prove that the stream arrived before it is dropped.
      CO_ASSERT_OK(co_await in->recv.read_exact(3));
    }
    auto all = co_await in->recv.read_to_end(1024);
    CO_ASSERT(!all);
    EXPECT_EQ(all.error().message(), "stream reset by peer: code 0");
  });
}

TEST_F(StreamTest, DroppingTheReceivingHalfStopsTheWriter) {
  runner_.run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await connect());
    auto s = co_await dialed_->open_bi();
    CO_ASSERT_OK(s);
    CO_ASSERT_OK(co_await s->send.write_all(as_bytes("hello")));
    {
      // Destroyed unread at the closing brace, which must tell the writer to stop.
      auto in = co_await accepted_->accept_bi();
      CO_ASSERT_OK(in);
    }
    const auto block = random_bytes(64 << 10);
    Result<void> written;
    // The stop needs time to reach the writer, so early writes may still succeed. The loop gives
    // up after 2000 blocks of 64 KiB, 125 MiB in all, and relies on a fresh Result<void> counting
    // as success to start.
    for (int i = 0; i < 2000 && written; ++i) written = co_await s->send.write_all(block);
    CO_ASSERT(!written);
    // ngtcp2 0.12 does not always tell the code of a STOP_SENDING.
    EXPECT_EQ(written.error().code, ErrorCode::kStreamStopped);
  });
}

TEST_F(StreamTest, ReadHelpersReportEarlyEndAndOverLimit) {
  runner_.run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await connect());
    // Two equal streams of five bytes, one for each failing read helper below.
    for (int i = 0; i < 2; ++i) {
      auto s = co_await dialed_->open_bi();
      CO_ASSERT_OK(s);
      CO_ASSERT_OK(co_await s->send.write_all(as_bytes("12345")));
      s->send.finish();
      // A finished stream takes no more bytes.
      auto late = co_await s->send.write_all(as_bytes("6"));
      CO_ASSERT(!late);
      EXPECT_EQ(late.error().code, ErrorCode::kStreamFinished);
    }
    auto short_read = co_await accepted_->accept_bi();
    CO_ASSERT_OK(short_read);
    // Six bytes are asked of a stream that ends after five, and the error has to give both
    // numbers.
    auto exact = co_await short_read->recv.read_exact(6);
    CO_ASSERT(!exact);
    EXPECT_EQ(exact.error().message(), "stream ended early: 5 of 6 bytes");

    auto long_read = co_await accepted_->accept_bi();
    CO_ASSERT_OK(long_read);
    // Five bytes against a limit of four: the helper must fail instead of returning a shortened
    // result.
    auto limited = co_await long_read->recv.read_to_end(4);
    CO_ASSERT(!limited);
    EXPECT_EQ(limited.error().code, ErrorCode::kTooLong);

    // The size is checked whatever the state of the stream: this one has just failed a read, yet
    // the error is about the argument.
    auto zero = co_await long_read->recv.read_some(0);
    CO_ASSERT(!zero);
    EXPECT_EQ(zero.error().code, ErrorCode::kInvalidArgument);
  });
}

TEST_F(StreamTest, BufferedDataOutlivesThePeersClose) {
  runner_.run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await connect());
    auto s = co_await dialed_->open_bi();
    CO_ASSERT_OK(s);
    CO_ASSERT_OK(co_await s->send.write_all(as_bytes("last words")));
    auto in = co_await accepted_->accept_bi();
    CO_ASSERT_OK(in);
    // The ten bytes travel in one packet: once four are here, all are.
    auto first = co_await in->recv.read_exact(4);
    CO_ASSERT_OK(first);
    dialed_->close(3, "gone");
    // Waits until the accepting side knows of the close, so that the reads below really run on a
    // closed connection.
    CO_ASSERT_OK(co_await accepted_->closed());
    // The six bytes left of ten were received before the close and must still be readable.
    auto rest = co_await in->recv.read_exact(6);
    CO_ASSERT_OK(rest);
    EXPECT_EQ(as_text(*rest), " words");
    // Nothing more will come: the stream never ended.
    auto after = co_await in->recv.read_some(100);
    CO_ASSERT(!after);
    EXPECT_EQ(after.error().code, ErrorCode::kConnectionClosed);
    // Waiting for a new stream fails too, and passes on the code and reason the peer gave to
    // close().
    auto more = co_await accepted_->accept_bi();
    CO_ASSERT(!more);
    EXPECT_EQ(more.error().message(), "connection closed: closed by peer: code 3, reason \"gone\"");
  });
}

}  // namespace
}  // namespace zor::quic::testing
