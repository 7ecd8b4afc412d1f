// The admission steps on their own: what a joiner's connection gives once it has closed, and
// how this node's own entries replace earlier ones.
#include "pair_host/pairing_admission.h"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <future>
#include <string>
#include <vector>

#include "pairing/responder_harness.h"
#include "zor/daemon/machine/machine_id.h"
#include "zor/net/endpoint.h"
#include "zor/store/paths.h"
#include "zor/testkit/temp_dir.h"

namespace zor::daemon::testing {
namespace {

using Lines = std::vector<std::string>;

// The record is taken by value, so it lives in the coroutine's frame while the connect is
// suspended.
asio::awaitable<std::optional<quic::Connection>> dial(quic::Endpoint& endpoint,
                                                      net::AddressRecord to) {
  auto conn = co_await endpoint.connect(net::peer_address_of(to), kProtoPair);
  if (!conn) co_return std::nullopt;
  co_return std::move(*conn);
}

asio::awaitable<std::optional<quic::Connection>> accept_one(quic::Endpoint& endpoint) {
  auto conn = co_await endpoint.accept();
  if (!conn) co_return std::nullopt;
  co_return std::move(*conn);
}

// Takes its own handle to the connection; the caller's handle stays usable and shows the closed
// state afterwards. Waiting for the close matters, because the test then relies on the connection
// being closed.
asio::awaitable<bool> close_and_wait(quic::Connection conn) {
  conn.close(0, "");
  auto closed = co_await conn.closed();
  co_return closed.has_value();
}

class PairingAdmissionTest : public ResponderTest {
 protected:
  // The accepting side of a connection from the joiner, as the responder holds it.
  quic::Connection accepted_from_joiner() {
    // Each run call blocks until its coroutine is done, and the dial and the accept need each
    // other, so the dial runs on a second thread.
    auto dialled = std::async(std::launch::async, [this] {
      return joiner_.run(dial(joiner_.endpoint(), acceptor_.addr()));
    });
    auto accepted = acceptor_.run(accept_one(acceptor_.endpoint()));
    auto joiner_side = dialled.get();
    // Two levels are checked on each side: the outer value is missing if the run did not finish,
    // the inner one if there was no connection.
    if (!accepted || !*accepted || !joiner_side || !*joiner_side) {
      throw std::runtime_error("no connection from the joiner");
    }
    // Kept in the fixture so that the joiner's handle outlives this function. Dropping it could
    // close the connection that the test still expects to be open.
    joiner_side_.emplace(std::move(**joiner_side));
    return std::move(**accepted);
  }

  // Stands in for the host on the accepting side, so the admission steps can be tried on a real
  // connection without starting a responder.
  RawPeer acceptor_{{std::string(kProtoPair)}};
  std::optional<quic::Connection> joiner_side_;
};

TEST_F(PairingAdmissionTest, JoinerAddressLastsAsLongAsTheConnection) {
  quic::Connection conn = accepted_from_joiner();
  const std::optional<store::Json> open_address = joiner_address_json(conn);
  ASSERT_TRUE(open_address);
  EXPECT_EQ(open_address->dump(), joiner_address().dump());

  // Comparing with true covers both failures: a run that did not finish and a wait that gave no
  // close reason.
  ASSERT_EQ(acceptor_.run(close_and_wait(conn)), true);
  EXPECT_FALSE(joiner_address_json(conn));
  // Nothing to record and nothing to report; the entry goes in without an address.
  seed_peer_addr(conn, joiner_hex());
  EXPECT_FALSE(std::filesystem::exists(identity() / "peer-addrs.json"));
  EXPECT_TRUE(responder_lines().empty());

  store::RosterStore roster;
  EXPECT_EQ(merge_joiner_entry(roster, "home", joiner_hex(), std::nullopt, conn),
            store::MergeOutcome::Inserted);
  // Without an intro the label and machine identifier stay empty, and the closed connection leaves
  // the address unset. The time comes from the fixed clock.
  store::RosterEntry expected;
  expected.subnet = "home";
  expected.pubkey_hex = joiner_hex();
  expected.last_seen = std::to_string(kNow);
  EXPECT_EQ(describe(roster.members), Lines{describe(expected)});
}

TEST_F(PairingAdmissionTest, OwnEntriesReplaceEarlierOnesInEveryHeldSubnet) {
  const std::string own(64, 'c');
  // Its lease epoch of 99 is above the 42 and 0 used below, so a merge that kept the higher epoch
  // would fail here.
  const store::RosterEntry earlier_own = member("home", own, "old-name", 99);
  const store::RosterEntry stranger = member("home", std::string(64, 'a'), "node-a", 3);
  store::SubnetStore subnets;
  // The repeated name must not lead to a second entry.
  for (const char* name : {"home", "side", "home"}) {
    store::SubnetRecord record;
    record.name = name;
    record.seed_hex = kHomeSeedHex;
    subnets.subnets.push_back(std::move(record));
  }
  // Label and machine identifier depend on the machine running the test, so the expected entry
  // asks the same functions and falls back to empty text as well. The address stays unset.
  const auto own_entry = [&](std::string subnet, std::uint64_t lease) {
    store::RosterEntry entry;
    entry.subnet = std::move(subnet);
    entry.pubkey_hex = own;
    entry.label = store::host_label().value_or("");
    entry.machine_id = local_machine_id().value_or("");
    entry.last_seen = std::to_string(kNow);
    entry.lease_epoch = lease;
    return entry;
  };

  const struct {
    const char* name;
    // A plus sign and a line end are accepted around the number, so "+42\n" gives 42. A negative
    // number counts as no epoch and gives 0, like a missing file.
    const char* epoch_file;  // nullptr: no file
    std::uint64_t lease;
  } cases[] = {
      {"epoch file", "+42\n", 42}, {"no epoch file", nullptr, 0}, {"bad epoch file", "-1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the row without a file would read the epoch left by the row before it.
    std::filesystem::remove(identity() / "epoch");
    if (c.epoch_file != nullptr) write_identity_file("epoch", c.epoch_file);
    store::RosterStore roster{{stranger, earlier_own}, {}};

    upsert_own_entries(roster, subnets, own);

    // Replaced in place whatever its lease epoch was; a name listed twice gives one entry.
    EXPECT_EQ(describe(roster.members),
              (Lines{describe(stranger), describe(own_entry("home", c.lease)),
                     describe(own_entry("side", c.lease))}));
  }

  // With no subnet held there is nothing to add, and the other node's entry stays as it was.
  store::RosterStore untouched{{stranger}, {}};
  upsert_own_entries(untouched, store::SubnetStore{}, own);
  EXPECT_EQ(describe(untouched.members), Lines{describe(stranger)});
}

}  // namespace
}  // namespace zor::daemon::testing
