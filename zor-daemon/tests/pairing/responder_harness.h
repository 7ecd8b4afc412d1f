// A network host on loopback with its own data directory, a joiner on a bare endpoint, and the
// responder's status lines as they are written: the pairing responder tested whole.
//
//   ResponderTest: write_identity_file("subnet.json", ...);
//   start_host();
//   Pairing run = pair(honest_script("home"));
//   EXPECT_EQ(run.line, "PAIRED: joiner " + joiner_hex() + " recorded in subnet 'home'");
//
// The pairing clock stands still at kNow unless a test moves it (set_clock); the ceremony limit
// is the shipped one unless a test shortens it. Both are put back after each test.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/capture.h"
#include "support/raw_peer.h"
#include "zor/daemon/host/net_host.h"
#include "zor/net/pairing/wire.h"
#include "zor/quic/connection/connection.h"
#include "zor/quic/connection/stream.h"
#include "zor/store/json.h"
#include "zor/store/roster_store.h"
#include "zor/store/subnet_store.h"
#include "zor/testkit/scripted_joiner.h"
#include "zor/testkit/temp_dir.h"

namespace zor::daemon::testing {

namespace pairing = ::zor::net::pairing;
using testkit::JoinerLog;
using testkit::JoinerScript;

// 10 s into its 30-second step.
inline constexpr std::uint64_t kNow = 1'700'000'010;
inline constexpr std::string_view kHomeSeedHex = "00112233445566778899aabbccddeeff01234567";
inline constexpr std::string_view kSideSeedHex = "a0a1a2a3a4a5a6a7a8a9b0b1b2b3b4b5b6b7b8b9";

// One ceremony as the joiner played it, and the responder's line that ended it.
struct Pairing {
  JoinerLog joiner;
  std::string line;
};

// A ceremony stopped after its first turn: the stream the joiner opened, and what the
// responder answered to its Hello.
struct OpenedCeremony {
  std::optional<quic::BiStream> stream;
  std::optional<pairing::PairMessage> first;
  std::string error;  // why the turn failed, if it did
};

class ResponderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Files of the identity folder, written before or between ceremonies.
  std::filesystem::path identity() const { return home_ / "identity"; }
  void write_identity_file(const std::filesystem::path& name, std::string_view text) const;
  void write_roster(std::vector<store::RosterEntry> members,
                    std::vector<store::Tombstone> tombstones) const;
  std::string read_identity_file(const std::filesystem::path& name) const;

  void start_host();
  void set_clock(std::uint64_t second) const;
  std::string host_hex() const;
  std::string joiner_hex() const;
  // The joiner's address record as the host sees it.
  store::Json joiner_address() const;

  // A joiner that knows the code of `subnet` (a seed of this file) at the clock's step.
  JoinerScript honest_script(std::string subnet, std::string_view seed_hex,
                             std::uint64_t clock = kNow) const;

  // One whole ceremony on a new connection, waiting until the responder has written the line
  // that ends it; only then does the joiner close. A connection refused as "pairing busy" (the
  // slot not yet released by the previous ceremony) is tried again, a bounded number of times.
  Pairing pair(const JoinerScript& script);

  quic::Connection connect();
  std::expected<quic::Connection, std::string> try_connect();
  // How a new connection ended without the joiner doing anything: the close as the joiner saw
  // it (CloseReason::message), whether it came during the handshake or after.
  std::string refusal_of_new_connection();
  // The Hello of `script` on a new stream of `conn`, and the responder's first answer.
  OpenedCeremony open_ceremony(quic::Connection conn, const JoinerScript& script);
  // The joiner's remaining turns on an opened ceremony whose first answer was an Announce:
  // what the responder sent after it.
  std::vector<pairing::PairMessage> finish_ceremony(OpenedCeremony& opened,
                                                    const JoinerScript& script);

  // The responder's lines so far (PAIRED, PAIRING_*, PEER_ADDR_SEED_FAIL), without line ends.
  std::vector<std::string> responder_lines() const;
  // Every line written to standard error so far.
  std::vector<std::string> all_lines() const;
  // Waits until `count` lines that end a ceremony have been written.
  bool wait_for_ending_lines(std::size_t count) const;
  // The next line that ends a ceremony (once written), for ceremonies not played by pair().
  std::string next_ending_line();

  testkit::TempDir home_dir_;
  const std::filesystem::path home_ = home_dir_.path();
  StderrCapture stderr_;
  std::unique_ptr<NetHost> host_;
  RawPeer joiner_{std::vector<std::string>{}};

 private:
  std::optional<std::string> saved_zor_home_;
  std::size_t ending_lines_seen_ = 0;
};

// "home 64hex label machine address-json last_seen lease" for comparisons with readable output.
std::string describe(const store::RosterEntry& entry);
std::vector<std::string> describe(const std::vector<store::RosterEntry>& entries);
std::vector<std::string> describe(const std::vector<store::Tombstone>& tombstones);

// A subnet file holding the given records, each as {"name", "seed_hex", "epoch", "created"}.
struct HeldSubnet {
  std::string name;
  std::string_view seed_hex;
  std::uint64_t epoch;
};
std::string subnet_file(const std::vector<HeldSubnet>& subnets);

// A roster entry or tombstone as a test writes it.
store::RosterEntry member(std::string subnet, std::string pubkey_hex, std::string label,
                          std::uint64_t lease_epoch);
inline store::Tombstone tombstone(std::string subnet, std::string pubkey_hex, std::string stamp) {
  return {
      .pubkey_hex = std::move(pubkey_hex), .subnet = std::move(subnet), .stamp = std::move(stamp)};
}

}  // namespace zor::daemon::testing
