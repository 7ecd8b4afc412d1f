/*
 * Runs a real network host inside the test process, with its own home directory, a fixed pairing
 * clock and captured standard error, and plays a joiner against it. A test writes identity files,
 * starts the host, and then runs a whole ceremony with pair, or splits one between open_ceremony
 * and finish_ceremony. The joiner's network steps are coroutines that return failures as values;
 * the fixture's methods run them and throw if they do not finish. The responder's verdict is read
 * from its output lines, and a counter of lines already handed out matches each ceremony with its
 * own line.
 */
#include "pairing/responder_harness.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "pair_host/pairing_responder.h"
#include "zor/net/endpoint.h"
#include "zor/net/pairing/frame_io.h"
#include "zor/net/pairing/ntp.h"
#include "zor/net/pairing/totp.h"
#include "zor/net/pairing/transcript.h"
#include "zor/testkit/test_joiner.h"

namespace zor::daemon::testing {
namespace {

using pairing::PairMessage;

// Each try is a whole handshake, so a handful covers the moment between the responder's last
// line and its release of the slot.
constexpr int kBusyRetries = 20;

// A ceremony is taken to end with exactly one line starting with one of these. next_ending_line
// counts on that, so a new kind of ending must be added here.
constexpr std::string_view kEndingPrefixes[] = {
    "PAIRED:", "PAIRING_ATTEMPT_FAIL:", "PAIRING_TIMEOUT:", "PAIRING_ROSTER_SAVE_FAIL:"};

bool is_ending_line(std::string_view line) {
  for (std::string_view prefix : kEndingPrefixes) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// The failed address seeding is a line of the responder too, but it does not end a ceremony and
// must not be counted as an outcome.
bool is_responder_line(std::string_view line) {
  return is_ending_line(line) || line.starts_with("PEER_ADDR_SEED_FAIL:");
}

// Built with the same message function as the text it is compared with, so the two cannot drift
// apart in wording.
const std::string kBusyClose = quic::CloseReason{quic::CloseReason::Kind::kPeer, kPairingBusyCode,
                                                 std::string(kPairingBusyReason)}
                                   .message();

// A connection that is still open has no close reason and does not count as refused.
bool refused_busy(const quic::Connection& conn) {
  const std::optional<quic::CloseReason> why = conn.close_reason();
  return why && why->message() == kBusyClose;
}

// The six-digit code for a seed and step, padded with zeros: a value of 42 becomes "000042". A
// malformed seed marks the test as failed and gives an empty code, because a fatal assertion
// cannot be used in a function that returns a value.
std::string code_of(std::string_view seed_hex, std::uint64_t step) {
  const auto seed = store::parse_seed_hex(seed_hex);
  if (!seed) {
    ADD_FAILURE() << "not a seed: " << seed_hex;
    return "";
  }
  char text[16];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(pairing::hotp(*seed, step, 6)));
  return text;
}

// g++ 12 pairs the inlined global new inside Asio's coroutine-frame allocator with the frame's
// own operator delete and reports a mismatch that is not there (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Default-constructible, as a result awaited through a future must be.
struct Connected {
  // Empty when the connect failed; the error text then says why.
  std::optional<quic::Connection> conn;
  std::string error;
};

asio::awaitable<Connected> connect_pairing(quic::Endpoint& endpoint, net::AddressRecord host) {
  auto conn = co_await endpoint.connect(net::peer_address_of(host), kProtoPair);
  if (!conn) co_return Connected{std::nullopt, conn.error().message()};
  co_return Connected{std::move(*conn), ""};
}

// Holds its own handle while it waits. If the wait itself fails, that error's text is returned in
// place of a close reason.
asio::awaitable<std::string> close_text(quic::Connection conn) {
  auto closed = co_await conn.closed();
  co_return closed ? closed->message() : closed.error().message();
}

// Plays the joiner's first turn only. On failure the error is set and the stream stays empty; on
// success the first answer and the stream are both filled in. Connection and script are taken by
// value so that they last across the suspensions.
asio::awaitable<OpenedCeremony> send_hello(quic::Connection conn, JoinerScript script) {
  OpenedCeremony opened;
  auto stream = co_await conn.open_bi();
  if (!stream) {
    opened.error = "open_bi: " + stream.error().message();
    co_return opened;
  }
  const proto::Bytes hello =
      testkit::frame_of(testkit::encode_hello(script.subnet, script.step, script.intro));
  auto wrote = co_await stream->send.write_all(hello);
  if (!wrote) {
    opened.error = "write: " + wrote.error().message();
    co_return opened;
  }
  auto first = co_await pairing::read_pair_frame(stream->recv);
  if (!first) {
    opened.error = first.error().to_string();
    co_return opened;
  }
  opened.first = std::move(*first);
  // Handing the stream back keeps the ceremony open between Hello and Spake1, where
  // finish_ceremony picks it up.
  opened.stream.emplace(std::move(*stream));
  co_return opened;
}

// Spake1, then Confirm once the responder's tag checks out, then whatever the responder sends.
asio::awaitable<std::vector<PairMessage>> play_remaining_turns(quic::BiStream stream,
                                                               pairing::TranscriptContext context,
                                                               std::string password) {
  // Holds whatever arrived before the first failure, so a caller sees from its length and last
  // message how far the ceremony came.
  std::vector<PairMessage> received;
  testkit::TestJoiner joiner(std::move(context), password);
  auto wrote =
      co_await pairing::write_pair_frame(stream.send, testkit::encode_spake1(joiner.spake1_msg()));
  if (!wrote) co_return received;
  auto spake2 = co_await pairing::read_pair_frame(stream.recv);
  if (!spake2) co_return received;
  // Recorded before its kind is checked, so that another message sent in place of Spake2 still
  // reaches the test.
  received.push_back(*spake2);
  const auto* answer = spake2->get_if<PairMessage::Spake2>();
  if (answer == nullptr) co_return received;
  // No tag comes back if the responder's own tag does not fit the joiner's password and context;
  // the joiner then stops without sending Confirm.
  auto tag = joiner.answer_spake2(answer->msg, answer->tag);
  if (!tag) co_return received;
  wrote = co_await pairing::write_pair_frame(stream.send, testkit::encode_confirm(*tag));
  if (!wrote) co_return received;
  // Fewer than two frames is no error here: the loop ends at the first failed read and the test
  // judges what was received.
  for (int frames = 0; frames < 2; ++frames) {  // Done, then Seed
    auto message = co_await pairing::read_pair_frame(stream.recv);
    if (!message) break;
    received.push_back(*message);
  }
  co_return received;
}
#pragma GCC diagnostic pop

// What fd 2 (a file while stderr_ captures it) holds so far, split into lines.
std::vector<std::string> captured_lines() {
  std::string text;
  char buf[4096];
  for (off_t offset = 0;;) {
    // Reading at an explicit offset leaves the file position alone, which the writers of standard
    // error share. Each call starts from 0 and so returns everything captured so far.
    const ssize_t n = ::pread(STDERR_FILENO, buf, sizeof buf, offset);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    // The unfinished rest is not lost, since the next call reads the whole text again.
    if (end == std::string::npos) break;  // a line still being written
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

void ResponderTest::SetUpTestSuite() {
  // The responder's clock is fixed by the tests; nothing may ask a public time server.
  pairing::set_ntp_enabled(false);
}

void ResponderTest::SetUp() {
  // Stays empty if the variable was not set, in which case TearDown unsets it instead of restoring
  // a value.
  if (const char* zor_home = std::getenv("ZOR_HOME")) saved_zor_home_ = zor_home;
  // Before any host starts: the responder reads the environment on its workers.
  ASSERT_EQ(::setenv("ZOR_HOME", home_.c_str(), 1), 0);
  internal::set_pairing_clock_for_testing(kNow);
}

void ResponderTest::TearDown() {
  // The host goes first: its workers use the environment and the clock, and may still write lines,
  // so they must be gone before those are put back and the capture ends.
  host_.reset();
  internal::set_pairing_clock_for_testing(std::nullopt);
  // SetUp does not set this limit, but a test may have shortened it, and the change would carry
  // over into the next test.
  internal::set_ceremony_limit_for_testing(kCeremonyLimit);
  if (saved_zor_home_) {
    ::setenv("ZOR_HOME", saved_zor_home_->c_str(), 1);
  } else {
    ::unsetenv("ZOR_HOME");
  }
  const std::string output = stderr_.finish();
  // The captured text would otherwise be lost, so a failed test prints it for diagnosis.
  if (HasFailure()) std::cout << "standard error of the test:\n" << output;
}

void ResponderTest::write_identity_file(const std::filesystem::path& name,
                                        std::string_view text) const {
  // The name may include a subfolder, so the parent of the full path is created, not just the
  // identity folder.
  std::filesystem::create_directories((identity() / name).parent_path());
  testkit::write_file(identity() / name, text);
}

void ResponderTest::write_roster(std::vector<store::RosterEntry> members,
                                 std::vector<store::Tombstone> tombstones) const {
  const store::RosterStore roster{std::move(members), std::move(tombstones)};
  auto saved = roster.save_to(identity() / "roster.json");
  // A fatal assertion leaves only this helper, not the test that called it. A test that must stop
  // has to check for the failure itself; the same goes for start_host.
  ASSERT_TRUE(saved) << store::to_string(saved.error());
}

std::string ResponderTest::read_identity_file(const std::filesystem::path& name) const {
  return testkit::read_file(identity() / name);
}

void ResponderTest::start_host() {
  // The default bind is loopback only, which also keeps the SNTP clock off.
  auto host = NetHost::start(NetHostConfig());
  ASSERT_TRUE(host) << host.error();
  host_ = std::move(*host);
}

void ResponderTest::set_clock(std::uint64_t second) const {
  internal::set_pairing_clock_for_testing(second);
}

// Needs a started host, as there is no key to ask for before start_host has succeeded.
std::string ResponderTest::host_hex() const { return host_->addr().id.to_hex(); }

std::string ResponderTest::joiner_hex() const { return joiner_.addr().id.to_hex(); }

store::Json ResponderTest::joiner_address() const { return joiner_.addr().to_json(); }

// Step and code both follow from the given clock, not from the responder's. A test can pass
// another second to get a code from a different step, or change one field of the result.
JoinerScript ResponderTest::honest_script(std::string subnet, std::string_view seed_hex,
                                          std::uint64_t clock) const {
  JoinerScript script;
  script.subnet = std::move(subnet);
  script.step = pairing::totp_step(clock);
  script.password = code_of(seed_hex, script.step);
  script.intro = pairing::JoinerIntro{"joiner-box", "machine-42"};
  return script;
}

std::expected<quic::Connection, std::string> ResponderTest::try_connect() {
  // The joiner's endpoint is IPv4 only; a failed attempt at [::1] would hide why 127.0.0.1
  // refused.
  net::AddressRecord host = host_->addr();
  // Drops relay addresses along with IPv6 ones, leaving the IPv4 addresses that the joiner can
  // reach.
  std::erase_if(host.addrs, [](const net::TransportAddr& addr) {
    return addr.kind() != net::TransportAddr::Kind::kIp || !addr.ip().address().is_v4();
  });
  auto connected = joiner_.run(connect_pairing(joiner_.endpoint(), std::move(host)));
  // A run that did not finish and a connect that was refused give different texts; callers look
  // for the busy refusal only in the second.
  if (!connected) return std::unexpected("the joiner's connect did not finish");
  if (!connected->conn) return std::unexpected(connected->error);
  return std::move(*connected->conn);
}

// For tests in which a refused connection is no expected outcome; try_connect leaves that decision
// to the caller.
quic::Connection ResponderTest::connect() {
  auto conn = try_connect();
  if (!conn) throw std::runtime_error("the joiner could not connect: " + conn.error());
  return std::move(*conn);
}

std::string ResponderTest::refusal_of_new_connection() {
  auto conn = try_connect();
  // The responder may close before the joiner's side of the handshake is done.
  if (!conn) return conn.error();
  auto closed = joiner_.run(close_text(std::move(*conn)));
  // Returned as text, so a comparison with the expected refusal fails with a readable message.
  return closed ? *closed : "the connection was not closed";
}

// Runs one whole ceremony and returns the joiner's log with the responder's ending line. The slot
// may still be held by the previous ceremony for a moment after its line appeared, so busy
// refusals are retried, up to kBusyRetries times. Any other connect failure throws at once.
Pairing ResponderTest::pair(const JoinerScript& script) {
  const proto::NodePublicKey joiner_key = joiner_.addr().id;
  for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
    auto connected = try_connect();
    if (!connected) {
      // The refusal can arrive during the handshake, where it is part of the connect error, hence
      // the match on the end of the text.
      if (connected.error().ends_with(kBusyClose)) continue;
      throw std::runtime_error("the joiner could not connect: " + connected.error());
    }
    quic::Connection conn = std::move(*connected);
    auto log = joiner_.run(testkit::play_joiner(conn, joiner_key, script));
    if (!log) throw std::runtime_error("the joiner did not finish");
    // It can also arrive after the handshake, cutting the joiner's turns short. This is checked
    // before waiting for an ending line, because a refused try is not taken to produce one.
    if (refused_busy(conn)) continue;
    return {std::move(*log), next_ending_line()};
  }
  throw std::runtime_error("the pairing slot stayed busy");
}

OpenedCeremony ResponderTest::open_ceremony(quic::Connection conn, const JoinerScript& script) {
  auto opened = joiner_.run(send_hello(std::move(conn), script));
  if (!opened) throw std::runtime_error("the joiner's Hello did not finish");
  return std::move(*opened);
}

std::vector<pairing::PairMessage> ResponderTest::finish_ceremony(OpenedCeremony& opened,
                                                                 const JoinerScript& script) {
  const auto* announce = opened.first ? opened.first->get_if<PairMessage::Announce>() : nullptr;
  if (announce == nullptr || !opened.stream) throw std::runtime_error("no Announce to answer");
  // The epoch comes from the responder's Announce, while name and step come from the script. Both
  // sides must build the same context, or the tags will not match.
  pairing::TranscriptContext context{script.subnet, announce->epoch, script.step, joiner_.addr().id,
                                     host_->addr().id};
  auto received = joiner_.run(
      play_remaining_turns(std::move(*opened.stream), std::move(context), script.password));
  // The stream was moved out above. Emptying the optional makes a second call throw instead of
  // using a moved-from stream.
  opened.stream.reset();
  if (!received) throw std::runtime_error("the joiner's last turns did not finish");
  return std::move(*received);
}

std::string ResponderTest::next_ending_line() {
  // With two lines already handed out, this waits for a third and then returns the one at index 2.
  // The filter below is needed because that index counts ending lines only.
  if (!wait_for_ending_lines(ending_lines_seen_ + 1)) {
    throw std::runtime_error("the responder wrote no line for the ceremony");
  }
  std::vector<std::string> lines = captured_lines();
  std::erase_if(lines, [](const std::string& line) { return !is_ending_line(line); });
  return lines[ending_lines_seen_++];
}

std::vector<std::string> ResponderTest::all_lines() const { return captured_lines(); }

std::vector<std::string> ResponderTest::responder_lines() const {
  std::vector<std::string> lines = captured_lines();
  std::erase_if(lines, [](const std::string& line) { return !is_responder_line(line); });
  return lines;
}

// Polls the capture and hands out nothing, so next_ending_line can still return the same lines
// afterwards.
bool ResponderTest::wait_for_ending_lines(std::size_t count) const {
  return eventually([&] {
    std::vector<std::string> lines = captured_lines();
    return static_cast<std::size_t>(std::ranges::count_if(lines, is_ending_line)) >= count;
  });
}

// Puts every compared field into one string, with "-" for a missing address, so that a failed
// comparison shows the whole entry.
std::string describe(const store::RosterEntry& entry) {
  return entry.subnet + " " + entry.pubkey_hex + " " + entry.label + " " + entry.machine_id + " " +
         (entry.address ? entry.address->dump() : "-") + " " + entry.last_seen + " " +
         std::to_string(entry.lease_epoch);
}

std::vector<std::string> describe(const std::vector<store::RosterEntry>& entries) {
  std::vector<std::string> out;
  for (const store::RosterEntry& entry : entries) out.push_back(describe(entry));
  return out;
}

std::vector<std::string> describe(const std::vector<store::Tombstone>& tombstones) {
  std::vector<std::string> out;
  for (const store::Tombstone& t : tombstones) {
    out.push_back(t.subnet + " " + t.pubkey_hex + " " + t.stamp);
  }
  return out;
}

std::string subnet_file(const std::vector<HeldSubnet>& subnets) {
  // Created as an array, so that an empty list is written as [] and not as null.
  store::Json list = store::Json::array();
  for (const HeldSubnet& subnet : subnets) {
    store::Json record;
    record["name"] = subnet.name;
    record["seed_hex"] = subnet.seed_hex;
    record["epoch"] = subnet.epoch;
    record["created"] = "1700000000";
    list.push_back(std::move(record));
  }
  store::Json file;
  file["subnets"] = std::move(list);
  return file.dump(2);
}

store::RosterEntry member(std::string subnet, std::string pubkey_hex, std::string label,
                          std::uint64_t lease_epoch) {
  store::RosterEntry entry;
  entry.subnet = std::move(subnet);
  entry.pubkey_hex = std::move(pubkey_hex);
  entry.label = std::move(label);
  // Built from the entry's label, because the parameter was moved from on the line above.
  entry.machine_id = "machine-of-" + entry.label;
  // A fixed address makes it visible in a comparison whether an entry kept its address or lost it.
  entry.address = store::Json::parse(R"({"id":"ab","addrs":[{"Ip":"192.0.2.7:4000"}]})");
  entry.last_seen = "1600000000";
  entry.lease_epoch = lease_epoch;
  return entry;
}

}  // namespace zor::daemon::testing
