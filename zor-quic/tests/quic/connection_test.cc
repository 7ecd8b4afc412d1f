// Handshake, identity, protocol choice and closing of connections between two loopback endpoints.
#include <asio/experimental/awaitable_operators.hpp>

#include "loopback_pair.h"
#include "test_support.h"

namespace zor::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// Both sides run at once, joined by `&&`. The dialer closes only after it has read the reply to
// its end, and the acceptor waits for that close, so neither lets go of its connection while the
// other still needs it.
TEST(ConnectionTest, RequestAndReplyReadInSmallPieces) {
  IoRunner runner;
  LoopbackPair pair(runner, {.alpns = {"zor-test/a", "zor-test/b"}});
  ASSERT_TRUE(pair);

  auto accept_side = [&]() -> asio::awaitable<void> {
    auto conn = co_await pair.acceptor->accept();
    CO_ASSERT_OK(conn);
    EXPECT_EQ(conn->remote_key(), public_key_of(test_secret(2)));
    EXPECT_EQ(conn->alpn(), "zor-test/b");
    auto stream = co_await conn->accept_bi();
    CO_ASSERT_OK(stream);
    std::string request;
    // The 15 bytes of "hello, acceptor" take at least five reads of up to 3 bytes. An empty piece
    // marks the end of the stream and ends the loop early.
    for (int i = 0; i < 1000; ++i) {
      auto piece = co_await stream->recv.read_some(3);
      CO_ASSERT_OK(piece);
      if (piece->empty()) break;
      EXPECT_LE(piece->size(), 3u);
      request += as_text(*piece);
    }
    EXPECT_EQ(request, "hello, acceptor");
    std::string reply = "reply to " + request;
    CO_ASSERT_OK(co_await stream->send.write_all(as_bytes(reply)));
    // Without this the dialer's read_to_end would find no end to the reply.
    stream->send.finish();
    auto closed = co_await conn->closed();
    CO_ASSERT_OK(closed);
    EXPECT_EQ(closed->kind, CloseReason::Kind::kPeer);
  };
  auto dial_side = [&]() -> asio::awaitable<void> {
    auto conn = co_await pair.dialer->connect(address_of(*pair.acceptor), "zor-test/b");
    CO_ASSERT_OK(conn);
    EXPECT_EQ(conn->remote_key(), pair.acceptor->public_key());
    EXPECT_EQ(conn->alpn(), "zor-test/b");
    auto stream = co_await conn->open_bi();
    CO_ASSERT_OK(stream);
    // Two writes make one request: the acceptor joins whatever pieces it reads, so where one write
    // stopped and the next began does not show.
    CO_ASSERT_OK(co_await stream->send.write_all(as_bytes("hello, ")));
    CO_ASSERT_OK(co_await stream->send.write_all(as_bytes("acceptor")));
    stream->send.finish();
    // "reply to " is exactly 9 bytes, so this read must stop in the middle of the reply and leave
    // the other 15 bytes for read_to_end, well under its limit of 100.
    auto head = co_await stream->recv.read_exact(9);
    CO_ASSERT_OK(head);
    EXPECT_EQ(as_text(*head), "reply to ");
    auto rest = co_await stream->recv.read_to_end(100);
    CO_ASSERT_OK(rest);
    EXPECT_EQ(as_text(*rest), "hello, acceptor");
    conn->close(0, "done");
  };
  runner.run([&]() -> asio::awaitable<void> { co_await (accept_side() && dial_side()); });
}

TEST(ConnectionTest, DialerExpectingAnotherKeyFailsAndAcceptorAcceptsNothing) {
  IoRunner runner;
  LoopbackPair pair(runner);
  ASSERT_TRUE(pair);
  runner.run([&]() -> asio::awaitable<void> {
    // The addresses are the acceptor's own and only the key differs (seed 9 where the acceptor has
    // seed 1), so the dial reaches a live endpoint and fails on identity alone.
    PeerAddress wrong{public_key_of(test_secret(9)), pair.acceptor->local_endpoints()};
    auto failed = co_await pair.dialer->connect(wrong, "zor-test/a");
    CO_ASSERT(!failed);
    EXPECT_EQ(failed.error().code, ErrorCode::kHandshakeFailed);
    EXPECT_NE(failed.error().message().find("peer key does not match"), std::string::npos)
        << failed.error().message();
    // The acceptor dropped the half-done connection without handing it out...
    EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> {
      co_return (co_await pair.acceptor->stats()).connections == 0;
    }));
    // ...so the first connection it accepts is the next, good one.
    auto conns = co_await pair.connect();
    CO_ASSERT_OK(conns);
    auto& [good, accepted] = *conns;
    auto out = co_await good.open_bi();
    CO_ASSERT_OK(out);
    // The text ties the two ends together: it can arrive only if the accepted connection is the
    // far end of the good dial and not a leftover of the failed one.
    CO_ASSERT_OK(co_await out->send.write_all(as_bytes("second")));
    out->send.finish();
    auto in = co_await accepted.accept_bi();
    CO_ASSERT_OK(in);
    auto text = co_await in->recv.read_to_end(64);
    CO_ASSERT_OK(text);
    EXPECT_EQ(as_text(*text), "second");
  });
}

TEST(ConnectionTest, ProtocolTheAcceptorDoesNotOfferFails) {
  IoRunner runner;
  LoopbackPair pair(runner, {.alpns = {"zor-test/a", "zor-test/b"}});
  ASSERT_TRUE(pair);
  runner.run([&]() -> asio::awaitable<void> {
    auto failed = co_await pair.dialer->connect(address_of(*pair.acceptor), "zor-test/c");
    CO_ASSERT(!failed);
    EXPECT_EQ(failed.error().code, ErrorCode::kHandshakeFailed);
    // The dialer may learn of the failure before the acceptor has dropped its half, so the count
    // is polled until it reaches zero rather than read once.
    EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> {
      co_return (co_await pair.acceptor->stats()).connections == 0;
    }));
  });
}

// A protocol missing from a non-empty list fails the dial with kHandshakeFailed; an empty list
// instead leaves the dialer without an answer, so the test has to bring its own time limit.
TEST(ConnectionTest, EndpointThatOffersNoProtocolRefusesEveryone) {
  IoRunner runner;
  LoopbackPair pair(runner, {.alpns = {}});
  ASSERT_TRUE(pair);
  runner.run([&]() -> asio::awaitable<void> {
    // `||` yields a variant whose index tells which side finished first: 0 for the connect, 1 for
    // the timer. The loser is cancelled, so the dial does not outlive this line.
    auto failed = co_await (pair.dialer->connect(address_of(*pair.acceptor), "zor-test/a") ||
                            sleep_for(300ms));
    // Nothing answers, so the bounded wait wins; nothing was created on the silent side.
    EXPECT_EQ(failed.index(), 1u);
    EXPECT_EQ((co_await pair.acceptor->stats()).connections, 0u);
  });
}

TEST(ConnectionTest, CloseCodeAndReasonReachThePeer) {
  IoRunner runner;
  LoopbackPair pair(runner);
  ASSERT_TRUE(pair);
  // One close is seen from both ends: code 42 is the same at each, while the kind is kPeer for the
  // end that was told and kLocal for the end that called close.
  pair.run_connected([&](Connection& conn, Connection& accepted) -> asio::awaitable<void> {
    conn.close(42, "bye now");
    auto remote = co_await accepted.closed();
    CO_ASSERT_OK(remote);
    EXPECT_EQ(remote->kind, CloseReason::Kind::kPeer);
    EXPECT_EQ(remote->code, 42u);
    EXPECT_EQ(remote->reason, "bye now");
    EXPECT_EQ(remote->message(), "closed by peer: code 42, reason \"bye now\"");
    // The closing end can wait on closed() as well; it gets its own close back as the reason.
    auto local = co_await conn.closed();
    CO_ASSERT_OK(local);
    EXPECT_EQ(local->kind, CloseReason::Kind::kLocal);
    EXPECT_EQ(local->code, 42u);
    // Operations on a closed connection fail at once.
    auto stream = co_await conn.open_bi();
    CO_ASSERT(!stream);
    EXPECT_EQ(stream.error().code, ErrorCode::kConnectionClosed);
  });
}

TEST(ConnectionTest, ReleasingTheLastHandleClosesWithCodeZero) {
  IoRunner runner;
  LoopbackPair pair(runner);
  ASSERT_TRUE(pair);
  runner.run([&]() -> asio::awaitable<void> {
    // Declared outside the block so that it outlives `conn` and `opened`. When the block ends,
    // this stream is the only handle the dialer's side still holds.
    std::optional<BiStream> stream;
    {
      auto conn = co_await pair.dialer->connect(address_of(*pair.acceptor), "zor-test/a");
      CO_ASSERT_OK(conn);
      auto opened = co_await conn->open_bi();
      CO_ASSERT_OK(opened);
      stream.emplace(std::move(*opened));
    }
    auto accepted = co_await pair.acceptor->accept();
    CO_ASSERT_OK(accepted);
    // The stream is a handle too: the connection is still open.
    CO_ASSERT_OK(co_await stream->send.write_all(as_bytes("still here")));
    // Finishing the send side ends the stream's data but gives up no handle: the connection must
    // still be open when close_reason() is checked below.
    stream->send.finish();
    auto in = co_await accepted->accept_bi();
    CO_ASSERT_OK(in);
    auto text = co_await in->recv.read_to_end(64);
    CO_ASSERT_OK(text);
    EXPECT_EQ(as_text(*text), "still here");
    EXPECT_FALSE(accepted->close_reason().has_value());

    // The last handle goes here, with no call to close(). The acceptor sees an ordinary close by
    // its peer, with code 0 and an empty reason.
    stream.reset();
    auto reason = co_await accepted->closed();
    CO_ASSERT_OK(reason);
    EXPECT_EQ(reason->kind, CloseReason::Kind::kPeer);
    EXPECT_EQ(reason->code, 0u);
    EXPECT_EQ(reason->reason, "");
  });
}

TEST(ConnectionTest, PathsNameTheRemoteAndTurnClosed) {
  IoRunner runner;
  LoopbackPair pair(runner);
  ASSERT_TRUE(pair);
  pair.run_connected([&](Connection& conn, Connection& accepted) -> asio::awaitable<void> {
    auto paths = conn.paths();
    CO_ASSERT(paths.size() == 1);
    // Each end names the address the other one is bound to, so the two checks mirror each other.
    EXPECT_EQ(paths[0].remote, pair.acceptor->local_endpoints().front());
    EXPECT_FALSE(paths[0].closed);
    auto accepted_paths = accepted.paths();
    CO_ASSERT(accepted_paths.size() == 1);
    EXPECT_EQ(accepted_paths[0].remote, pair.dialer->local_endpoints().front());

    conn.close(1, "");
    // The accepting end learns of the close only when it arrives over the network. Both ends are
    // awaited before the flags are read, or its path could still show as open.
    CO_ASSERT_OK(co_await accepted.closed());
    CO_ASSERT_OK(co_await conn.closed());
    for (const auto& path : conn.paths()) EXPECT_TRUE(path.closed);
    for (const auto& path : accepted.paths()) EXPECT_TRUE(path.closed);
  });
}

TEST(ConnectionTest, ClosingTheEndpointEndsAcceptAndItsConnections) {
  IoRunner runner;
  LoopbackPair pair(runner);
  ASSERT_TRUE(pair);
  pair.run_connected([&](Connection& conn, Connection& accepted) -> asio::awaitable<void> {
    auto waiting_accept = [&]() -> asio::awaitable<void> {
      auto next = co_await pair.acceptor->accept();
      CO_ASSERT(!next);
      EXPECT_EQ(next.error().code, ErrorCode::kEndpointClosed);
    };
    auto closer = [&]() -> asio::awaitable<void> {
      // The pause lets the accept start waiting first, so that the close has to wake a pending
      // accept and not merely refuse a new one.
      co_await sleep_for(20ms);
      pair.acceptor->close();
      co_return;
    };
    // Completes only when the accept has failed and the close has been made, so the endpoint is
    // closed from here on.
    co_await (waiting_accept() && closer());
    auto local = co_await accepted.closed();
    CO_ASSERT_OK(local);
    // The endpoint's own connection tells that the whole endpoint was closed; the remote end
    // cannot tell this from a plain close and sees kPeer with code 0.
    EXPECT_EQ(local->kind, CloseReason::Kind::kEndpointClosed);
    auto remote = co_await conn.closed();
    CO_ASSERT_OK(remote);
    EXPECT_EQ(remote->kind, CloseReason::Kind::kPeer);
    EXPECT_EQ(remote->code, 0u);
  });
}

TEST(ConnectionTest, ConnectionClosedBeforeItWasAcceptedIsStillHandedOut) {
  IoRunner runner;
  LoopbackPair pair(runner);
  ASSERT_TRUE(pair);
  runner.run([&]() -> asio::awaitable<void> {
    {
      // The handle dies with the block, which closes the connection before the acceptor has called
      // accept even once.
      auto conn = co_await pair.dialer->connect(address_of(*pair.acceptor), "zor-test/a");
      CO_ASSERT_OK(conn);
    }
    // The dialer's close has arrived and the acceptor has forgotten the connection...
    EXPECT_TRUE(co_await eventually([&]() -> asio::awaitable<bool> {
      co_return (co_await pair.acceptor->stats()).connections == 0;
    }));
    // ...yet every connect that succeeded has its accept: a caller that counts them must not
    // wait for ever. The bound is only a safety net; the connection is there already.
    auto accepted = co_await (pair.acceptor->accept() || sleep_for(5s));
    // Index 0 means that the accept finished before the timer; only then does std::get<0> below
    // hold a value.
    CO_ASSERT(accepted.index() == 0);
    auto& conn = std::get<0>(accepted);
    CO_ASSERT_OK(conn);
    // close_reason() does not wait: the connection is already closed when it is handed out, so the
    // reason must be there at once.
    auto reason = conn->close_reason();
    CO_ASSERT(reason.has_value());
    EXPECT_EQ(reason->kind, CloseReason::Kind::kPeer);
    // The handle is real but its connection is over, so waiting for a stream fails instead of
    // hanging.
    auto stream = co_await conn->accept_bi();
    EXPECT_FALSE(stream);
  });
}

TEST(ConnectionTest, ConnectTriesTheNextAddressWhenOneIsSilent) {
  IoRunner runner;
  LoopbackPair pair(runner);
  ASSERT_TRUE(pair);
  // A bound socket that never answers stands for a stale address.
  udp::socket silent(runner.io(), kLoopback4);
  runner.run([&]() -> asio::awaitable<void> {
    // The silent address is listed first, so the dial has to get past it. The path's remote then
    // shows that the second address is the one that worked.
    PeerAddress peer{pair.acceptor->public_key(),
                     {silent.local_endpoint(), pair.acceptor->local_endpoints().front()}};
    auto conn = co_await pair.dialer->connect(peer, "zor-test/a");
    CO_ASSERT_OK(conn);
    EXPECT_EQ(conn->paths().front().remote, pair.acceptor->local_endpoints().front());
    // The attempt at the silent address was abandoned and forgotten.
    auto stats = co_await pair.dialer->stats();
    // The one connection left is the good one; a count of 2 would mean that the attempt at the
    // silent address was still being kept.
    EXPECT_EQ(stats.connections, 1u);
  });
}

TEST(ConnectionTest, ConnectWithoutUsableAddressFails) {
  IoRunner runner;
  // No acceptor is bound, because each connect in this test fails on its arguments and needs no
  // peer to answer.
  auto dialer = bind_loopback(runner.executor(), 2, {});
  ASSERT_TRUE(dialer);
  struct Case {
    std::string name;
    std::vector<udp::endpoint> addresses;
  };
  // Both rows give kNoAddress: an empty list, and a list whose single entry is of a family the
  // dialer's IPv4 socket cannot reach.
  const std::vector<Case> cases = {
      {"no address", {}},
      {"IPv6 only, dialer bound on IPv4", {udp::endpoint(asio::ip::address_v6::loopback(), 9)}},
  };
  runner.run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      // SCOPED_TRACE is per thread, and a coroutine may resume on the other one.
      PeerAddress peer{public_key_of(test_secret(1)), c.addresses};
      auto r = co_await dialer->connect(peer, "x");
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().code, ErrorCode::kNoAddress) << c.name;
    }
    // This address is of the dialer's own family, so the empty protocol name is what is left to
    // refuse, and the code is kInvalidArgument rather than kNoAddress.
    PeerAddress somewhere{public_key_of(test_secret(1)),
                          {udp::endpoint(asio::ip::address_v4::loopback(), 9)}};
    auto bad_alpn = co_await dialer->connect(somewhere, "");
    CO_ASSERT(!bad_alpn);
    EXPECT_EQ(bad_alpn.error().code, ErrorCode::kInvalidArgument);
  });
}

}  // namespace
}  // namespace zor::quic::testing
