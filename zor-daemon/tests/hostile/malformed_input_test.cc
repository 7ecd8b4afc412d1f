// A peer that sends frame lengths no reader may take, or garbage once its first message went
// through, on either side of the seed-proof exchange against a real host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "hostile/rows.h"
#include "support/seedproof_wire.h"
#include "zor/daemon/seedproof/seed_proof_exchange.h"

namespace zor::daemon {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr std::uint32_t kFourGiB = 0xffffffff;  // the largest length a header can say

// A header with `length`, then `inside`: right behind the header for 0; at the start of the
// refused payload for 65,537, padded to its full length; and for 4 GiB all that follows of a
// payload no peer would send whole. A reader that went on after refusing the header would read
// `inside` as the next frame.
Bytes bad_frame(std::uint32_t length, const Bytes& inside) {
  Bytes frame = concat({frame_header(length), inside});
  if (length == SEEDPROOF_FRAME_MAX + 1) frame.resize(4 + length, 0x5a);
  return frame;
}

const char* length_name(std::uint32_t length) {
  switch (length) {
    case 0:
      return "0";
    case SEEDPROOF_FRAME_MAX + 1:
      return "65,537";
    default:
      return "4 GiB - 1";
  }
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes random_bytes(std::size_t size) {
  std::mt19937 generator(20240611);
  Bytes bytes(size);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

// The refused header in place of one message. Before the proofs are judged it ends the
// exchange, even with the message itself right behind it; afterwards the connection is
// registered, but nothing after the refused header is read: not the seed push that a roster
// header hides, nor the one in its refused payload.
std::vector<Row> bad_length_rows(bool peer_dials) {
  const int hello = peer_dials ? 0 : 1;  // messages before the peer's own hello
  std::vector<Row> rows{registered("a peer that plays by the rules",
                                   after(kExchangeMessages, Ending::kFinish), 1, 1)};
  for (std::uint32_t length :
       {std::uint32_t{0}, std::uint32_t{SEEDPROOF_FRAME_MAX + 1}, kFourGiB}) {
    const std::string name = std::string("length ") + length_name(length) + " for its ";
    const RawBytes bare{bad_frame(length, {}), true};
    const RawBytes hiding_a_push{bad_frame(length, pushed_seed_frame())};
    rows.push_back(dropped(name + "hello, then the hello", after(hello, bare)));
    rows.push_back(dropped(name + "proofs, then the proofs", after(hello + 2, bare)));
    rows.push_back(registered(name + "roster, with a seed push behind it",
                              after(hello + 4, hiding_a_push), 0, 0));
    rows.push_back(registered(name + "seed push, with a seed push behind it",
                              after(hello + 6, hiding_a_push), 1, 0));
  }
  return rows;
}

TEST(MalformedInputTest, RefusedLengthsToAnAcceptingHost) {
  MemberHost target = start_member_host(Bundle::kRecording);
  ASSERT_TRUE(target.host);
  // Long enough that a host waiting for a refused payload would outlast the test's wait.
  target.host->set_exchange_timeout_for_testing(1h);
  for (const Row& row : bad_length_rows(true)) run_dialling_peer_row(target, row);
}

TEST(MalformedInputTest, RefusedLengthsToADiallingHost) {
  MemberHost target = start_member_host(Bundle::kRecording);
  ASSERT_TRUE(target.host);
  // The dial keeps its 10-second bound: a host that waited would fail with its time-out text.
  for (const Row& row : bad_length_rows(false)) run_accepting_peer_row(target, row);
}

// What a peer may send once its hello has gone through. After garbage the host either stops at
// once or reads on to a message that does not decode; a payload it waits for never comes.
std::vector<Row> garbage_rows(bool peer_dials) {
  const int after_hello = peer_dials ? 1 : 2;
  const int roster = peer_dials ? 4 : 5;
  const Bytes junk_frame = framed(Bytes(16, 0xab));
  return {
      dropped("a frame of 16 bytes that is no message", after(after_hello, RawBytes{junk_frame})),
      dropped("an HTTP request",
              after(after_hello, RawBytes{text_bytes("GET / HTTP/1.1\r\nHost: zor\r\n\r\n")})),
      dropped("a second hello", after(after_hello, RawBytes{framed(hello_payload({}, {kHome}))})),
      dropped("proofs that claim 2^32 - 1 entries",
              after(after_hello, RawBytes{framed({3, 0xff, 0xff, 0xff, 0xff})})),
      dropped(
          "a frame cut short by the end of the stream",
          after(after_hello, RawBytes{concat({frame_header(100), Bytes(10, 1)})}, Ending::kFinish)),
      dropped("4 KiB of random bytes, then the end of the stream",
              after(after_hello, RawBytes{random_bytes(4096)}, Ending::kFinish)),
      // The roster that follows is read as the seed push, and refused as one.
      registered("a frame that is no roster, then the roster",
                 after(roster, RawBytes{junk_frame, true}), 0, 0),
      registered("random bytes after the whole exchange",
                 after(kExchangeMessages, RawBytes{random_bytes(1024)}), 1, 1),
  };
}

TEST(MalformedInputTest, GarbageAfterTheHelloToAnAcceptingHost) {
  MemberHost target = start_member_host(Bundle::kRecording);
  ASSERT_TRUE(target.host);
  target.host->set_exchange_timeout_for_testing(1h);
  for (const Row& row : garbage_rows(true)) run_dialling_peer_row(target, row);
}

TEST(MalformedInputTest, GarbageAfterTheHelloToADiallingHost) {
  MemberHost target = start_member_host(Bundle::kRecording);
  ASSERT_TRUE(target.host);
  for (const Row& row : garbage_rows(false)) run_accepting_peer_row(target, row);
}

}  // namespace
}  // namespace zor::daemon
