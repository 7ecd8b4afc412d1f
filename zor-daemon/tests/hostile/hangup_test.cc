// A peer that closes its connection, resets or finishes its sending half at each step of the
// seed-proof exchange against a real host, on either side.
//
// Until the host has judged the peer's proofs, every way out drops the connection. Once the
// host has sent its own proofs (and the peer has read them), the proofs were judged and the
// roster and seed-push phases cannot undo that: the connection is registered, even when the
// peer has closed it already, and the close watcher removes it again. A close or reset right
// after the peer's own proofs races them (the proofs may or may not get out first), so only
// the finish there has one answer.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "hostile/rows.h"

namespace zor::daemon {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Resets come only once the host has seen the stream: a stream reset before any of its bytes
// got out never reaches the host, which would then wait for it.
std::vector<Row> dialling_peer_rows() {
  return {
      dropped("closes before opening a stream", after(0, Ending::kClose)),
      dropped("finishes a stream it never wrote to", after(0, Ending::kFinish)),
      dropped("closes inside its hello", after(0, HalfOfNext{}, Ending::kClose)),
      dropped("finishes inside its hello", after(0, HalfOfNext{}, Ending::kFinish)),
      dropped("closes right after its hello", after(1, Ending::kClose)),
      dropped("finishes right after its hello", after(1, Ending::kFinish)),
      dropped("closes after the host's hello", after(2, Ending::kClose)),
      dropped("resets after the host's hello", after(2, Ending::kReset)),
      dropped("resets inside its proofs", after(2, HalfOfNext{}, Ending::kReset)),
      dropped("finishes inside its proofs", after(2, HalfOfNext{}, Ending::kFinish)),
      either("closes right after its proofs", after(3, Ending::kClose)),
      either("resets right after its proofs", after(3, Ending::kReset)),
      registered("finishes right after its proofs", after(3, Ending::kFinish), 0, 0),
      registered("closes after the host's proofs", after(4, Ending::kClose), 0, 0),
      registered("resets after the host's proofs", after(4, Ending::kReset), 0, 0),
      registered("resets inside its roster", after(4, HalfOfNext{}, Ending::kReset), 0, 0),
      registered("closes after the host's roster", after(6, Ending::kClose), 1, 0),
      registered("finishes inside its seed push", after(6, HalfOfNext{}, Ending::kFinish), 1, 0),
      registered("closes after the host's seed push", after(8, Ending::kClose), 1, 1),
      registered("resets after the host's seed push", after(8, Ending::kReset), 1, 1),
  };
}

std::vector<Row> accepting_peer_rows() {
  return {
      failed("closes as soon as it has accepted", after(0, Ending::kClose)),
      dropped("closes after the host's hello", after(1, Ending::kClose)),
      dropped("finishes after the host's hello", after(1, Ending::kFinish)),
      dropped("closes inside its hello", after(1, HalfOfNext{}, Ending::kClose)),
      dropped("resets inside its hello", after(1, HalfOfNext{}, Ending::kReset)),
      dropped("closes right after its hello", after(2, Ending::kClose)),
      dropped("finishes right after its hello", after(2, Ending::kFinish)),
      dropped("closes after the host's proofs", after(3, Ending::kClose)),
      dropped("resets after the host's proofs", after(3, Ending::kReset)),
      dropped("finishes inside its proofs", after(3, HalfOfNext{}, Ending::kFinish)),
      either("closes right after its proofs", after(4, Ending::kClose)),
      either("resets right after its proofs", after(4, Ending::kReset)),
      registered("finishes right after its proofs", after(4, Ending::kFinish), 0, 0),
      registered("closes after the host's roster", after(5, Ending::kClose), 0, 0),
      registered("resets after the host's roster", after(5, Ending::kReset), 0, 0),
      registered("resets inside its roster", after(5, HalfOfNext{}, Ending::kReset), 0, 0),
      registered("closes after the host's seed push", after(7, Ending::kClose), 1, 0),
      registered("finishes inside its seed push", after(7, HalfOfNext{}, Ending::kFinish), 1, 0),
      // Its seed push may be cut off by its own close.
      registered("closes after the whole exchange", after(8, Ending::kClose), 1, std::nullopt),
  };
}

TEST(HangupTest, AtEachStepOfTheExchangeWithAnAcceptingHost) {
  MemberHost target = start_member_host(Bundle::kRecording);
  ASSERT_TRUE(target.host);
  // Long enough that a host waiting on a peer that has gone would outlast the test's wait.
  target.host->set_exchange_timeout_for_testing(1h);
  for (const Row& row : dialling_peer_rows()) run_dialling_peer_row(target, row);
}

TEST(HangupTest, AtEachStepOfTheExchangeWithADiallingHost) {
  MemberHost target = start_member_host(Bundle::kRecording);
  ASSERT_TRUE(target.host);
  // The dial keeps its 10-second bound: a host that waited would fail with its time-out text.
  for (const Row& row : accepting_peer_rows()) run_accepting_peer_row(target, row);
}

}  // namespace
}  // namespace zor::daemon
