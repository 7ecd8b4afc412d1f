// The pairing responder on a real host: admission, failures, the busy slot and the time limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "pair_host/pairing_responder.h"
#include "pairing/responder_harness.h"
#include "zor/daemon/machine/machine_id.h"
#include "zor/net/pairing/frame_io.h"
#include "zor/net/pairing/totp.h"
#include "zor/store/paths.h"
#include "zor/store/peer_addr_store.h"
#include "zor/testkit/temp_dir.h"

namespace zor::daemon::testing {
namespace {

using namespace std::chrono_literals;
using pairing::PairMessage;
using testkit::file_names;
using testkit::read_file;
using Lines = std::vector<std::string>;

// Parentheses matter: with braces the string would hold two characters instead of 64. It stands
// for a node other than the joiner.
const std::string kOther(64, 'd');

// The kinds of the messages in order; Abort and Done with their fields.
std::string summary(const std::vector<PairMessage>& received) {
  // No messages give an empty string, and the kinds are separated by single spaces. An Abort with
  // reason 2 and value 1 adds "Abort(2,1)".
  std::string out;
  for (const PairMessage& message : received) {
    if (!out.empty()) out += ' ';
    out += pairing::pair_kind_name(message);
    if (const auto* abort = message.get_if<PairMessage::Abort>()) {
      out += "(" + std::to_string(abort->reason) + "," + std::to_string(abort->value) + ")";
    } else if (const auto* done = message.get_if<PairMessage::Done>()) {
      out += done->ok ? "(true)" : "(false)";
    }
  }
  return out;
}

// The stream is taken by value, so the coroutine frame owns it across the suspension. A failed
// read is folded into the returned string as its error text, so a test compares one string in
// either case.
asio::awaitable<std::string> read_next_frame(quic::BiStream stream) {
  auto message = co_await pairing::read_pair_frame(stream.recv);
  co_return message ? std::string(pairing::pair_kind_name(*message)) : message.error().to_string();
}

// Fixture with a standard data folder and the records a ceremony should leave behind. The expected
// entries are stamped with kNow, so they fit only ceremonies played before set_clock moves the
// clock.
class PairingResponderTest : public ResponderTest {
 protected:
  // Three subnets, the last one detached, and an epoch file.
  void write_held_subnets() const {
    // The subnet epochs 7, 2 and 1 all differ from the 42 in the epoch file, so a test can tell a
    // subnet's epoch from this node's lease epoch.
    write_identity_file("subnet.json", subnet_file({{"home", kHomeSeedHex, 7},
                                                    {"side", kSideSeedHex, 2},
                                                    {"gone", kSideSeedHex, 1}}));
    write_identity_file("attachment.json", R"({"detached": ["gone"]})");
    // The space and line end around the number are deliberate: own_entry expects a lease epoch of
    // 42, so reading must tolerate them.
    write_identity_file("epoch", " 42\n");
  }

  // This node's entry in `subnet` as the responder writes it at kNow.
  store::RosterEntry own_entry(std::string subnet) const {
    store::RosterEntry entry;
    entry.subnet = std::move(subnet);
    entry.pubkey_hex = host_hex();
    // On a machine that yields no label or no machine id, the expected field is empty and the
    // comparison still holds.
    entry.label = store::host_label().value_or("");
    entry.machine_id = local_machine_id().value_or("");
    entry.last_seen = std::to_string(kNow);
    entry.lease_epoch = 42;
    return entry;
  }

  store::RosterEntry joiner_entry(std::string subnet, std::string label,
                                  std::string machine) const {
    // The lease epoch stays at its default, unlike in own_entry.
    store::RosterEntry entry;
    entry.subnet = std::move(subnet);
    entry.pubkey_hex = joiner_hex();
    entry.label = std::move(label);
    entry.machine_id = std::move(machine);
    entry.address = joiner_address();
    entry.last_seen = std::to_string(kNow);
    return entry;
  }

  store::RosterStore saved_roster() const {
    // Reads the file anew at each call, so call it after the ceremony's ending line. The result is
    // a snapshot that later ceremonies don't change.
    return store::RosterStore::load_from(identity() / "roster.json");
  }

  std::string paired_line(std::string_view escaped_subnet) const {
    // The caller passes the name as it should appear in the line, already escaped; nothing is
    // escaped here.
    return "PAIRED: joiner " + joiner_hex() + " recorded in subnet '" +
           std::string(escaped_subnet) + "'";
  }
};

TEST_F(PairingResponderTest, AdmitsTheJoinerIntoRosterAndPeerAddresses) {
  write_held_subnets();
  start_host();
  // An entry of a subnet this node does not hold. It must survive the roster rewrite and must not
  // be sent to the joiner.
  const store::RosterEntry stranger = member("elsewhere", std::string(64, 'a'), "node-a", 3);
  // The joiner begins with a tombstone, which admission has to lift, while the one for kOther in
  // the same subnet has to stay.
  write_roster({stranger},
               {tombstone("home", joiner_hex(), "100"), tombstone("home", kOther, "200")});

  const Pairing run = pair(honest_script("home", kHomeSeedHex));

  EXPECT_EQ(run.line, paired_line("home"));
  // Being the only line also proves that recording the peer address reported no failure.
  EXPECT_EQ(responder_lines(), Lines{run.line});
  EXPECT_EQ(summary(run.joiner.received), "Announce Spake2 Done(true) Seed");
  // The lists sent to the joiner already name this node, and the tombstone not yet lifted.
  const auto* seed = run.joiner.received.back().get_if<PairMessage::Seed>();
  // A fatal check, because the lines below read through the pointer. It points into
  // run.joiner.received, so run has to stay alive.
  ASSERT_NE(seed, nullptr);
  // This is the epoch of "home" in subnet.json, not the 42 of the epoch file.
  EXPECT_EQ(seed->epoch, 7u);
  // Entries in the Seed carry an empty subnet name, hence own_entry("") here and the leading space
  // in each tombstone text below.
  EXPECT_EQ(describe(seed->members), Lines{describe(own_entry(""))});
  EXPECT_EQ(describe(seed->tombstones),
            (Lines{" " + joiner_hex() + " 100", " " + kOther + " 200"}));

  // Own entries in every held subnet but the detached one; the joiner last, tombstone lifted.
  const store::RosterStore roster = saved_roster();
  EXPECT_EQ(describe(roster.members),
            (Lines{describe(stranger), describe(own_entry("home")), describe(own_entry("side")),
                   describe(joiner_entry("home", "joiner-box", "machine-42"))}));
  EXPECT_EQ(describe(roster.tombstones), Lines{"home " + kOther + " 200"});

  const store::PeerAddrStore addrs =
      store::PeerAddrStore::load_from(identity() / "peer-addrs.json");
  ASSERT_EQ(addrs.addrs.size(), 1u);
  // Fatal, because at() on the next line would throw for a missing key.
  ASSERT_TRUE(addrs.addrs.contains(joiner_hex()));
  EXPECT_EQ(addrs.addrs.at(joiner_hex()).dump(), joiner_address().dump());
}

TEST_F(PairingResponderTest, KnownJoinerWithoutIntroKeepsItsEntry) {
  // A held name with a control character: the joiner chose to send it, so it prints escaped.
  const std::string subnet = "lab\x1bnet";
  write_identity_file("subnet.json", subnet_file({{subnet, kHomeSeedHex, 7}}));
  write_identity_file("epoch", "42");
  start_host();
  // Label, last_seen and lease of this entry differ from what a fresh admission would write, so an
  // overwrite would show in the comparison below.
  store::RosterEntry known = member(subnet, joiner_hex(), "old-box", 5);
  write_roster({known}, {tombstone(subnet, joiner_hex(), "100")});
  // Would name an old node of the joiner's machine, if the joiner had introduced itself.
  const std::string registry =
      R"({"by_id": {"app": [{"node": ")" + kOther +
      R"(", "status": "Active", "epoch": 1, "node_label": "", "machine_id": ""}]}})";
  // The record's label and machine id are empty. Code that took a missing introduction for two
  // empty strings would match it and evict kOther.
  write_identity_file("registry/" + subnet + ".json", registry);

  JoinerScript script = honest_script(subnet, kHomeSeedHex);
  script.intro.reset();
  const Pairing run = pair(script);

  // The control byte comes out as the four visible characters \x1b, while the file names and store
  // entries keep the raw byte.
  EXPECT_EQ(run.line, paired_line("lab\\x1bnet"));
  const store::RosterStore roster = saved_roster();
  // The known entry keeps its place and content, and this node's own entry is appended after it.
  // In the first test the new joiner came last instead.
  EXPECT_EQ(describe(roster.members), (Lines{describe(known), describe(own_entry(subnet))}));
  EXPECT_TRUE(roster.tombstones.empty());
  EXPECT_EQ(read_identity_file("registry/" + subnet + ".json"), registry);
  // A repair would also leave a repair-evict.meta file here, as the next test shows, so the folder
  // must hold just the one registry file.
  EXPECT_EQ(file_names(identity() / "registry"), Lines{subnet + ".json"});
}

TEST_F(PairingResponderTest, RepairsTheRegistryWhenTheJoinersMachineComesBackUnderANewKey) {
  write_held_subnets();
  start_host();
  // The record has the label and machine id that the honest joiner introduces itself with, but
  // another key. That combination is what triggers the repair.
  write_identity_file(
      "registry/home.json",
      R"({"by_id": {"app": [{"node": ")" + kOther +
          R"(", "status": "Active", "epoch": 1, "node_label": "joiner-box", "machine_id": "machine-42"}]}})");

  const Pairing run = pair(honest_script("home", kHomeSeedHex));

  EXPECT_EQ(run.line, paired_line("home"));
  // The search runs over all of standard error because responder_lines() does not include
  // MACHINE_REKEYED lines.
  const Lines lines = all_lines();
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& line) {
                                    return line.starts_with(
                                        "MACHINE_REKEYED:home machine "
                                        "'joiner-box'");
                                  }),
            1);
  const store::RosterStore roster = saved_roster();
  // Fatal, since the next lines index the first element. The single tombstone belongs to the old
  // key, so the machine's former identity is retired as the new one is admitted.
  ASSERT_EQ(roster.tombstones.size(), 1u);
  EXPECT_EQ(roster.tombstones[0].subnet, "home");
  EXPECT_EQ(roster.tombstones[0].pubkey_hex, kOther);
  EXPECT_EQ(describe(roster.members).back(),
            describe(joiner_entry("home", "joiner-box", "machine-42")));
  // The repair has two halves: the old key disappears from the subnet's registry and is noted in
  // the eviction file.
  EXPECT_EQ(read_identity_file("registry/home.json").find(kOther), std::string::npos);
  EXPECT_NE(read_identity_file("registry/repair-evict.meta").find(kOther), std::string::npos);
}

TEST_F(PairingResponderTest, FailedCeremoniesLeaveEveryFileUnchanged) {
  write_held_subnets();
  start_host();
  write_roster({member("home", std::string(64, 'a'), "node-a", 3)},
               {tombstone("home", kOther, "1")});
  // Both stores hold something beforehand, so an unwanted rewrite would show as changed content
  // and not just as a new file.
  write_identity_file("peer-addrs.json", R"({"addrs": {"00": {"id": "00", "addrs": []}}})");
  (void)local_machine_id();  // a machine-id file, where the system has no GUID, exists from now on
  // Taken once, before the loop, so a change made by any row also fails the rows after it. Files
  // other than the roster and peer addresses are compared by name alone.
  const Lines files_before = file_names(identity());
  const std::string roster_before = read_identity_file("roster.json");
  const std::string addrs_before = read_identity_file("peer-addrs.json");

  struct Case {
    const char* name;
    std::string subnet;
    std::int64_t step_offset;
    bool wrong_code;
    std::string received;
    std::string line;
  };
  // A wrong code comes to light only at key confirmation, so that row gets as far as Done(false).
  // The others are refused in answer to the Hello, before any key exchange. In the last row a raw
  // newline would start a second line that reads like a successful pairing, so it must print as
  // \x0a.
  const Case cases[] = {
      {"wrong code", "home", 0, true, "Announce Spake2 Done(false)",
       "PAIRING_ATTEMPT_FAIL: key confirmation failed — pairing aborted"},
      {"step two away", "home", 2, false, "Abort(3,0)",
       "PAIRING_ATTEMPT_FAIL: pairing rejected: TOTP step outside the ±1 window"},
      {"detached subnet", "gone", 0, false, "Abort(4,0)",
       "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet gone"},
      {"forged line in an unknown name", "x\nPAIRED: joiner x recorded in subnet 'y'", 0, false,
       "Abort(4,0)",
       "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet "
       "x\\x0aPAIRED: joiner x recorded in subnet 'y'"},
  };
  std::uint64_t clock = kNow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock += 3600;  // past any back-off of the rows before
    // The host's clock and the script's clock must be the same value, or the joiner's step would
    // fall outside the window for the wrong reason.
    set_clock(clock);
    JoinerScript script = honest_script(c.subnet, kHomeSeedHex, clock);
    // Only the step moves, while the password still belongs to the original one. That is harmless,
    // because the Hello is rejected before the password counts.
    script.step += static_cast<std::uint64_t>(c.step_offset);
    // If the right code happens to be 000000, the wrong one becomes 000001, so the two differ for
    // every clock value.
    if (c.wrong_code) script.password = script.password == "000000" ? "000001" : "000000";

    const Pairing run = pair(script);

    EXPECT_EQ(summary(run.joiner.received), c.received);
    EXPECT_EQ(run.line, c.line);
    EXPECT_EQ(file_names(identity()), files_before);
    EXPECT_EQ(read_identity_file("roster.json"), roster_before);
    EXPECT_EQ(read_identity_file("peer-addrs.json"), addrs_before);
  }
  // One line per ceremony and no more. A forged line that got through would raise the count.
  EXPECT_EQ(responder_lines().size(), std::size(cases));
}

TEST_F(PairingResponderTest, JoinerHangingUpAtAnyTurnFailsTheCeremonyAndFreesTheSlot) {
  write_held_subnets();
  start_host();
  (void)local_machine_id();  // a machine-id file, where the system has no GUID, exists from now on

  struct Case {
    const char* name;
    bool at_confirm;
    testkit::JoinerTurn hang_up;
    std::string received;
    std::string line;
  };
  // Every failure here strikes while the responder waits for the next frame's 4-byte length, so
  // the messages share this beginning and differ only in how the joiner left.
  const std::string kFailed = "PAIRING_ATTEMPT_FAIL: pairing wire io: read len: ";
  const std::string kEnded = kFailed + "stream ended early: 0 of 4 bytes";
  const std::string kReset =
      kFailed + "stream reset by peer: code " + std::to_string(testkit::kJoinerResetCode);
  const std::string kClosed = kFailed + "connection closed: closed by peer: code 0";
  const Case cases[] = {
      {"stream ended in place of Spake1", false, testkit::FinishSending{}, "Announce", kEnded},
      {"stream reset in place of Spake1", false, testkit::ResetSending{}, "Announce", kReset},
      {"connection closed in place of Spake1", false, testkit::CloseConnection{}, "Announce",
       kClosed},
      {"stream ended in place of Confirm", true, testkit::FinishSending{}, "Announce Spake2",
       kEnded},
      {"stream reset in place of Confirm", true, testkit::ResetSending{}, "Announce Spake2",
       kReset},
      {"connection closed in place of Confirm", true, testkit::CloseConnection{}, "Announce Spake2",
       kClosed},
  };
  std::uint64_t clock = kNow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock += 3600;  // past any back-off of the rows before
    set_clock(clock);
    // Taken anew in each pass, because the successful pairing at the end of the previous pass has
    // changed the roster.
    const Lines files_before = file_names(identity());
    const std::string roster_before = read_identity_file("roster.json");
    // The conditional below yields the chosen member itself, so the assignment replaces that one
    // turn and leaves the rest of the script honest.
    JoinerScript script = honest_script("home", kHomeSeedHex, clock);
    (c.at_confirm ? script.confirm : script.spake1) = c.hang_up;

    const Pairing run = pair(script);

    EXPECT_EQ(summary(run.joiner.received), c.received);
    EXPECT_EQ(run.line, c.line);
    EXPECT_EQ(file_names(identity()), files_before);
    EXPECT_EQ(read_identity_file("roster.json"), roster_before);

    // The slot is free again and the host still pairs.
    const Pairing next = pair(honest_script("side", kSideSeedHex, clock));
    // This pairing uses "side" at the same clock value because failures count per subnet, and the
    // one just caused belongs to "home".
    EXPECT_EQ(summary(next.joiner.received), "Announce Spake2 Done(true) Seed");
    EXPECT_EQ(next.line, paired_line("side"));
  }
}

TEST_F(PairingResponderTest, SecondConnectionDuringACeremonyIsRefusedBusy) {
  write_held_subnets();
  start_host();
  const JoinerScript script = honest_script("home", kHomeSeedHex);
  // The object keeps the stream open, and with it the ceremony. pair() would not do in this test,
  // since it plays to the end and retries a busy refusal.
  OpenedCeremony first = open_ceremony(connect(), script);
  ASSERT_TRUE(first.first) << first.error;
  ASSERT_EQ(summary({*first.first}), "Announce");  // the ceremony runs and holds the slot

  // Only the end is compared, because the start of the text may depend on whether the close came
  // during the handshake or after it.
  EXPECT_THAT(refusal_of_new_connection(),
              ::testing::EndsWith("closed by peer: code 1, reason \"pairing busy\""));

  // Announce was already consumed by open_ceremony, so the list begins with Spake2. The refused
  // connection has not disturbed the running ceremony.
  EXPECT_EQ(summary(finish_ceremony(first, script)), "Spake2 Done(true) Seed");
  EXPECT_EQ(next_ending_line(), paired_line("home"));
  // A busy refusal writes no responder line of its own.
  EXPECT_EQ(responder_lines().size(), 1u);
}

TEST_F(PairingResponderTest, StalledCeremonyTimesOutAndIsCountedAsAbandoned) {
  write_held_subnets();
  start_host();
  // Long enough for Announce to arrive on a busy machine under a sanitizer.
  internal::set_ceremony_limit_for_testing(1500ms);
  (void)local_machine_id();  // a machine-id file, where the system has no GUID, exists from now on
  // Taken after the machine-id call above, which may itself create a file.
  const Lines files_before = file_names(identity());
  OpenedCeremony stalled = open_ceremony(connect(), honest_script("home", kHomeSeedHex));
  ASSERT_TRUE(stalled.first) << stalled.error;
  ASSERT_EQ(summary({*stalled.first}), "Announce");

  // The joiner never sends Spake1; the line names the limit in force, not the shipped one.
  EXPECT_EQ(next_ending_line(), "PAIRING_TIMEOUT: ceremony exceeded 1500ms");
  // Reading on shows how the responder dropped the ceremony: by resetting the stream, with no
  // further message. The stream is moved out, so stalled.stream must not be used afterwards.
  const auto after_drop = joiner_.run(read_next_frame(std::move(*stalled.stream)));
  ASSERT_TRUE(after_drop);
  EXPECT_TRUE(after_drop->starts_with("pairing wire io: read len: stream reset by peer"))
      << *after_drop;
  EXPECT_EQ(file_names(identity()), files_before);  // no roster, no peer addresses
  // Restored here and not left to the teardown, so that the short limit cannot cut off the
  // ceremonies below.
  internal::set_ceremony_limit_for_testing(kCeremonyLimit);

  // Within 60 s of its start the abandoned ceremony still holds the subnet; from then on it
  // counts as the subnet's first failure: one second of back-off.
  const struct {
    // Seconds count from kNow, where the fixed clock stood when the ceremony began; the real wait
    // of 1500 ms does not move it. At 59 the subnet is still taken, at 60 the abandonment counts
    // and Abort carries the 1 second to wait, and at 60 + 1 = 61 pairing works.
    std::uint64_t clock;
    std::string received;
    std::string line;
  } next[] = {
      {kNow + 59, "Abort(1,0)",
       "PAIRING_ATTEMPT_FAIL: pairing refused: a pairing ceremony is already active for this "
       "subnet"},
      {kNow + 60, "Abort(2,1)",
       "PAIRING_ATTEMPT_FAIL: pairing refused: pairing rate-limited — retry in 1s"},
      {kNow + 61, "Announce Spake2 Done(true) Seed", paired_line("home")},
  };
  for (const auto& n : next) {
    SCOPED_TRACE(n.clock - kNow);
    set_clock(n.clock);
    const Pairing run = pair(honest_script("home", kHomeSeedHex, n.clock));
    EXPECT_EQ(summary(run.joiner.received), n.received);
    EXPECT_EQ(run.line, n.line);
  }
}

TEST_F(PairingResponderTest, StoreThatCannotBeWrittenIsReportedAndTheOtherStillWritten) {
  write_held_subnets();
  start_host();
  // Built with the store's own function, because the wording of a system error differs between
  // platforms.
  const std::string io_text = store::io_error_text(std::error_code(EEXIST, std::system_category()));

  // A folder with contents where the temporary file must go (an empty one would be cleared
  // away) makes that store's save fail.
  std::filesystem::create_directories(identity() / "peer-addrs.json.tmp" / "inside");
  Pairing run = pair(honest_script("home", kHomeSeedHex));
  // The order shows that the address is tried first, and that its failure does not stop the
  // admission.
  EXPECT_EQ(responder_lines(),
            (Lines{"PEER_ADDR_SEED_FAIL:" + joiner_hex() + ": " + io_text, paired_line("home")}));
  EXPECT_FALSE(std::filesystem::exists(identity() / "peer-addrs.json"));
  EXPECT_EQ(describe(saved_roster().members).back(),
            describe(joiner_entry("home", "joiner-box", "machine-42")));

  std::filesystem::remove_all(identity() / "peer-addrs.json.tmp");
  // The first ceremony saved a roster. Without removing it, the check that no roster.json exists
  // would fail even if the second save wrote nothing.
  std::filesystem::remove(identity() / "roster.json");
  std::filesystem::create_directories(identity() / "roster.json.tmp" / "inside");
  run = pair(honest_script("home", kHomeSeedHex));
  // A failed roster save replaces the PAIRED line as the line that ends the ceremony.
  EXPECT_EQ(run.line, "PAIRING_ROSTER_SAVE_FAIL: roster store io: " + io_text);
  EXPECT_FALSE(std::filesystem::exists(identity() / "roster.json"));
  // The joiner's address is recorded before the roster is saved, and stays.
  EXPECT_TRUE(
      store::PeerAddrStore::load_from(identity() / "peer-addrs.json").addrs.contains(joiner_hex()));
}

// What a damaged data folder may hold in place of a store file or its temporary file hangs
// neither the pairing handler nor the host: the file reads as missing, a save keeps it aside.
TEST_F(PairingResponderTest, OddFilesInTheDataFolderHangNothing) {
  namespace fs = std::filesystem;
  start_host();
  // Opening a FIFO for reading normally blocks until a writer appears, which is the hang to rule
  // out. A failed ASSERT leaves only the lambda, not the test.
  const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); };
  // Reading this link to its end would never finish.
  const auto device = [](const fs::path& p) { fs::create_symlink("/dev/zero", p); };
  const auto huge = [](const fs::path& p) {
    // truncate needs an existing file; it then extends it to 100 * 2^20 = 104857600 bytes.
    testkit::write_file(p, "");
    ASSERT_EQ(::truncate(p.c_str(), off_t{100} << 20), 0);  // sparse: no disk used
  };
  const fs::path elsewhere = home_ / "elsewhere";
  // Writing through this link would overwrite the file outside the identity folder, which the last
  // check of each row would notice.
  const auto redirect = [&](const fs::path& p) { fs::create_symlink(elsewhere, p); };
  struct Row {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> make;
    bool paired;      // the subnets were readable, so the ceremony succeeds
    bool kept_aside;  // the save moved the odd file aside
  };
  // An unreadable subnet.json leaves no subnet to join, whereas an unreadable attachment.json
  // still lets "home" pair. Only roster.json and peer-addrs.json are moved aside; odd temporary
  // files are simply gone after the save.
  const Row rows[] = {
      {"subnet.json as a FIFO", "subnet.json", fifo, false, false},
      {"subnet.json as a device", "subnet.json", device, false, false},
      {"subnet.json of 100 MB", "subnet.json", huge, false, false},
      {"attachment.json as a FIFO", "attachment.json", fifo, true, false},
      {"roster.json as a FIFO", "roster.json", fifo, true, true},
      {"peer-addrs.json as a device", "peer-addrs.json", device, true, true},
      {"roster.json.tmp as a FIFO", "roster.json.tmp", fifo, true, false},
      {"peer-addrs.json.tmp as a symlink", "peer-addrs.json.tmp", redirect, true, false},
      {"roster.json.tmp as a folder", "roster.json.tmp",
       [](const fs::path& p) { fs::create_directory(p); }, true, false},
  };
  std::uint64_t clock = kNow;
  // The iterator in the loop throws if the folder does not exist.
  fs::create_directories(identity());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row left, including links, which are removed without touching their
    // targets. Folders are skipped.
    for (const auto& entry : fs::directory_iterator(identity())) {
      if (!entry.is_directory()) fs::remove(entry.path());
    }
    // The loop above passes over folders, so an empty one of this name is removed here. A missing
    // path is no error.
    fs::remove(identity() / "roster.json.tmp");
    write_held_subnets();
    // Resolves to the same path as elsewhere, one level above the identity folder.
    write_identity_file("../elsewhere", "untouched");
    // write_held_subnets may just have created this file, and neither mkfifo nor create_symlink
    // replaces an existing one.
    fs::remove(identity() / row.file);
    row.make(identity() / row.file);
    // An hour per row keeps a rejected ceremony from delaying the next.
    clock += 3600;
    set_clock(clock);

    const Pairing run = pair(honest_script("home", kHomeSeedHex, clock));

    if (row.paired) {
      EXPECT_EQ(run.line, paired_line("home"));
      const store::RosterStore roster = saved_roster();
      ASSERT_FALSE(roster.members.empty());
      EXPECT_EQ(roster.members.back().pubkey_hex, joiner_hex());
      EXPECT_TRUE(store::PeerAddrStore::load_from(identity() / "peer-addrs.json")
                      .addrs.contains(joiner_hex()));
      // symlink_status looks at the entry itself, so a leftover link counts even if its target is
      // missing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(identity() / "roster.json.tmp")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(identity() / "peer-addrs.json.tmp")));
    } else {
      EXPECT_EQ(run.line, "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet home");
    }
    const auto names = file_names(identity());
    // Only the beginning of the name is matched, since the part after the dash is not fixed here.
    const bool aside = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return name.starts_with(std::string(row.file) + ".damaged-");
    });
    // Checked both ways: rows without a kept file must not produce one.
    EXPECT_EQ(aside, row.kept_aside);
    EXPECT_EQ(read_file(elsewhere), "untouched");
  }
}

}  // namespace
}  // namespace zor::daemon::testing
