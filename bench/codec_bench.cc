// The codecs and the store on a mesh connection's and a ceremony's path, timed in plain loops
// (nanoseconds or microseconds per call, median of seven rounds): the seed-proof messages and
// tags, a public key's decoding, the roster exchange of 1,000 members, the pairing Seed with a
// 300-member roster, and RosterStore save and load of 10,000 members in a temporary folder. The
// *_per_member figures repeat the roster codecs and the stores at 100, 1,000 and 10,000 members (or
// peers): a cost per member that grows with the count is work that is not linear in it.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "figures.h"
#include "seedproof/seedproof_codec.h"
#include "zor/net/mesh/seed_proof.h"
#include "zor/net/pairing/wire.h"
#include "zor/proto/identity.h"
#include "zor/store/peer_addr_store.h"
#include "zor/store/roster_store.h"
#include "zor/testkit/temp_dir.h"

namespace zor::bench {
namespace {

namespace mesh = net::mesh;

constexpr std::size_t kHelloNames = 8;
constexpr std::size_t kExchangeMembers = 1000;
constexpr std::size_t kSeedMembers = 300;
// Also the first number used for tombstone ids, which keeps them apart from the ids of a full
// store's members.
constexpr std::size_t kStoreMembers = 10'000;
// Each count divides the 20,000 members of a codec round exactly, so those rounds handle the same
// number of members at every size.
constexpr std::size_t kScaleCounts[] = {100, 1'000, 10'000};

// The optimiser must not drop a result that nothing reads.
template <typename T>
void keep(const T& value) {
  // The empty assembly takes the value's address and claims to touch memory, so the compiler has
  // to build the value in full although no instruction reads it. The argument is usually a
  // temporary that dies at the end of the calling statement, so the timings include destroying the
  // result as well as making it.
  asm volatile("" : : "r"(&value) : "memory");
}

std::string hex_id(std::size_t n) {
  char text[65];
  // The multiplier is odd, so different n give different products even though the product wraps at
  // 64 bits. The ids are therefore distinct, the same on every run, and not in ascending order.
  const unsigned long long mixed = n * 0x9e3779b97f4a7c15ULL;
  // Padded with zeros to 64 digits, which with the terminating null fills the 65 bytes exactly.
  // For n = 1 the text is 48 zeros followed by 9e3779b97f4a7c15.
  std::snprintf(text, sizeof text, "%064llx", mixed);
  return text;
}

// A member as a node's roster holds one: every field filled, an address with two IP addresses.
store::Json address_record(const std::string& id) {
  return store::Json{{"id", id},
                     {"addrs", store::Json::array({store::Json{{"Ip", "192.168.1.23:4433"}},
                                                   store::Json{{"Ip", "[fd00::23]:4433"}}})}};
}

// Everything here follows from n alone, so two lists of the same length are equal and figures from
// separate runs are taken on the same input.
store::RosterEntry member(std::size_t n) {
  store::RosterEntry entry;
  entry.pubkey_hex = hex_id(n);
  entry.subnet = "home";
  entry.label = "node-" + std::to_string(n);
  // The large base keeps the last group at twelve digits for every count used here, so records do
  // not grow with n: member 42 ends in 100000000042.
  entry.machine_id = "4c4c4544-0042-3510-8052-" + std::to_string(100000000000 + n);
  entry.address = address_record(entry.pubkey_hex);
  entry.last_seen = std::to_string(1'700'000'000 + n);
  entry.lease_epoch = 7;
  return entry;
}

std::vector<store::RosterEntry> members(std::size_t count) {
  std::vector<store::RosterEntry> out;
  for (std::size_t n = 0; n < count; ++n) out.push_back(member(n));
  return out;
}

std::vector<store::Tombstone> tombstones(std::size_t count) {
  std::vector<store::Tombstone> out;
  for (std::size_t n = 0; n < count; ++n) {
    // Numbering starts at 10,000, just past the last member of the full store (9,999), so no
    // tombstone names a member that the same roster holds.
    out.push_back({hex_id(kStoreMembers + n), "home", std::to_string(1'700'000'000'000 + n)});
  }
  return out;
}

void seed_proof_figures(Report& report) {
  mesh::SeedProofMessage::Hello hello;
  proto::random_bytes(hello.nonce);
  for (std::size_t i = 0; i < kHelloNames; ++i) {
    hello.names.push_back("subnet-" + std::to_string(i));
  }
  const mesh::SeedProofMessage hello_message{hello};
  // Encoded once, outside the timed loops, so that the decode figure holds no encoding work; the
  // same bytes serve the round-trip check below.
  const auto hello_bytes = mesh::encode_seed_proof_message(hello_message);

  const auto a = proto::NodeKey::generate().public_key();
  const auto b = proto::NodeKey::generate().public_key();
  // The one nonce stands for both sides, since nothing here compares the two; the tags only need a
  // complete context to be computed over.
  const mesh::SeedProofContext context{"home", 2, a, b, hello.nonce, hello.nonce};
  const std::vector<std::uint8_t> seed(20, 0xc2);
  const mesh::MeshKey key = mesh::derive_mesh_key(seed, "home", 2);
  // Both tags come from the same context and key and differ in the role they are made for, which
  // gives the message two entries to encode and decode.
  const mesh::SeedProofMessage proofs_message{mesh::SeedProofMessage::Proofs{
      {{2, mesh::seed_proof_mac(context, key, mesh::MeshRole::Dialer)},
       {1, mesh::seed_proof_mac(context, key, mesh::MeshRole::Acceptor)}}}};
  const auto proofs_bytes = mesh::encode_seed_proof_message(proofs_message);
  // Checked before any timing, so that a codec that loses or changes a field stops the program
  // instead of yielding a figure.
  if (mesh::decode_seed_proof_message(hello_bytes) != hello_message ||
      mesh::decode_seed_proof_message(proofs_bytes) != proofs_message) {
    fail("seed-proof codec", "a message does not come back as it was sent");
  }

  // With the untimed round and the seven timed ones, each operation runs 160,000 times.
  constexpr int kCalls = 20'000;
  report.add("seed_proof_hello8_encode_ns",
             ns_per_call([&] { keep(mesh::encode_seed_proof_message(hello_message)); }, kCalls),
             "ns");
  report.add("seed_proof_hello8_decode_ns",
             ns_per_call([&] { keep(mesh::decode_seed_proof_message(hello_bytes)); }, kCalls),
             "ns");
  report.add("seed_proof_proofs2_encode_ns",
             ns_per_call([&] { keep(mesh::encode_seed_proof_message(proofs_message)); }, kCalls),
             "ns");
  report.add("seed_proof_proofs2_decode_ns",
             ns_per_call([&] { keep(mesh::decode_seed_proof_message(proofs_bytes)); }, kCalls),
             "ns");
  report.add("mesh_key_derive_ns",
             ns_per_call([&] { keep(mesh::derive_mesh_key(seed, "home", 2)); }, kCalls), "ns");
  report.add("seed_proof_mac_ns",
             ns_per_call([&] { keep(mesh::seed_proof_mac(context, key, mesh::MeshRole::Dialer)); },
                         kCalls),
             "ns");
}

// A peer's key is decoded (a square root modulo p) on every connection.
void public_key_figure(Report& report) {
  // The key is generated and serialised once, so the loop times from_bytes alone.
  const auto bytes = proto::NodeKey::generate().public_key().to_bytes();
  constexpr int kCalls = 2'000;
  report.add("public_key_from_bytes_us",
             ns_per_call([&] { keep(proto::NodePublicKey::from_bytes(bytes)); }, kCalls) / 1e3,
             "us");
}

void roster_exchange_figures(Report& report) {
  const auto list = members(kExchangeMembers);
  const std::vector<store::Tombstone> none;
  const daemon::Bytes payload = daemon::encode_roster_exchange(list, none);
  const auto decoded = daemon::decode_roster_exchange(payload);
  // The size is read only when decoding succeeded. This compares the number of members, not their
  // contents.
  if (!decoded || decoded->members.size() != kExchangeMembers) {
    fail("roster exchange codec", "the payload does not decode");
  }
  // 20 calls of 1,000 members make 20,000 members a round, the same amount of work as a round in
  // codec_scale_figures.
  constexpr int kCalls = 20;
  report.add("roster_exchange_1000_encode_us",
             ns_per_call([&] { keep(daemon::encode_roster_exchange(list, none)); }, kCalls) / 1e3,
             "us");
  report.add("roster_exchange_1000_decode_us",
             ns_per_call([&] { keep(daemon::decode_roster_exchange(payload)); }, kCalls) / 1e3,
             "us");
}

void pairing_seed_figures(Report& report) {
  auto list = members(kSeedMembers);
  // The entries go into the message with an empty subnet, whereas codec_scale_figures leaves
  // "home" in each one. The pair_seed figures of the two functions are therefore not taken on the
  // same input.
  for (store::RosterEntry& entry : list) entry.subnet.clear();
  const std::vector<store::Tombstone> none;
  net::pairing::SubnetSeed seed;
  seed.fill(0xc2);
  // With every member's address record in it this is more than one frame holds (the ceremony
  // would refuse to send it); the codec itself has no limit, and its cost is what is measured.
  const proto::Bytes payload = net::pairing::encode_seed(seed, 2, list, none);
  // A size rather than a time: it is exact and changes only when the encoding or the sample
  // members do.
  report.add("pair_seed_300_bytes", static_cast<double>(payload.size()), "B");
  const auto decoded = net::pairing::decode_pair_message(payload);
  // Null both when the payload does not decode and when it decodes to another kind of message, so
  // the one test below covers both cases.
  const auto* seed_message = decoded ? decoded->get_if<net::pairing::PairMessage::Seed>() : nullptr;
  if (seed_message == nullptr || seed_message->members.size() != kSeedMembers) {
    fail("pairing Seed codec", "the payload does not decode");
  }
  constexpr int kCalls = 50;
  report.add(
      "pair_seed_300_encode_us",
      ns_per_call([&] { keep(net::pairing::encode_seed(seed, 2, list, none)); }, kCalls) / 1e3,
      "us");
  report.add("pair_seed_300_decode_us",
             ns_per_call([&] { keep(net::pairing::decode_pair_message(payload)); }, kCalls) / 1e3,
             "us");
}

void roster_store_figures(Report& report) {
  testkit::TempDir dir;
  const auto path = dir / "roster.json";
  store::RosterStore roster;
  roster.members = members(kStoreMembers);
  roster.tombstones = tombstones(100);
  // This untimed save puts the file in place, so that each timed save replaces an existing file of
  // the same content and the loads have something to read.
  if (!roster.save_to(path)) fail("roster store", "the first save failed");
  if (store::RosterStore::load_from(path).members.size() != kStoreMembers) {
    fail("roster store", "the saved file does not load");
  }
  // Calls at this size are slow, so there are few: with five timed rounds and the untimed one, 18
  // saves and 18 loads. Dividing nanoseconds by 1e6 gives milliseconds.
  constexpr int kCalls = 3;
  report.add("roster_store_10000_save_ms",
             ns_per_call([&] { keep(roster.save_to(path)); }, kCalls, 5) / 1e6, "ms");
  report.add("roster_store_10000_load_ms",
             ns_per_call([&] { keep(store::RosterStore::load_from(path)); }, kCalls, 5) / 1e6,
             "ms");
}

// Nanoseconds per member of `op` over `count` members, with about `members_per_round` members
// handled in each timed round whatever the count.
double ns_per_member(const std::function<void()>& op, std::size_t count,
                     std::size_t members_per_round, int rounds) {
  // The count must not be zero. For 20,000 members a round, counts of 100, 1,000 and 10,000 give
  // 200, 20 and 2 calls. For the stores' 2,000 the division gives 20, 2 and 0, and the lower bound
  // raises the last to one call, so that round handles 10,000 members.
  const int calls = static_cast<int>(std::max<std::size_t>(1, members_per_round / count));
  return ns_per_call(op, calls, rounds) / static_cast<double>(count);
}

// The count sits in the middle of the name, as in roster_store_100_save_ns_per_member, so each
// size gets its own entry in the report instead of overwriting another's.
std::string scale_name(std::string_view what, std::size_t count, std::string_view step) {
  return std::string(what) + "_" + std::to_string(count) + "_" + std::string(step) +
         "_ns_per_member";
}

void codec_scale_figures(Report& report) {
  constexpr std::size_t kCodecMembersPerRound = 20'000;
  const std::vector<store::Tombstone> none;
  net::pairing::SubnetSeed seed;
  seed.fill(0xc2);
  for (const std::size_t count : kScaleCounts) {
    const auto list = members(count);
    // Kept for the decode figure below; the encode figure makes its own payload on every call.
    const daemon::Bytes exchange = daemon::encode_roster_exchange(list, none);
    report.add(scale_name("roster_exchange", count, "encode"),
               ns_per_member([&] { keep(daemon::encode_roster_exchange(list, none)); }, count,
                             kCodecMembersPerRound, 7),
               "ns");
    report.add(scale_name("roster_exchange", count, "decode"),
               ns_per_member([&] { keep(daemon::decode_roster_exchange(exchange)); }, count,
                             kCodecMembersPerRound, 7),
               "ns");
    // No frame limit applies here either, which is what lets the 10,000-member roster be encoded
    // as one message.
    const proto::Bytes pair_seed = net::pairing::encode_seed(seed, 2, list, none);
    report.add(scale_name("pair_seed", count, "encode"),
               ns_per_member([&] { keep(net::pairing::encode_seed(seed, 2, list, none)); }, count,
                             kCodecMembersPerRound, 7),
               "ns");
    report.add(scale_name("pair_seed", count, "decode"),
               ns_per_member([&] { keep(net::pairing::decode_pair_message(pair_seed)); }, count,
                             kCodecMembersPerRound, 7),
               "ns");
  }
}

// Saves include the file's fsync and the check of the file they replace, a cost per save that
// weighs most at 100 members.
void store_scale_figures(Report& report) {
  // A tenth of the codecs' amount, because each call also goes through the file system.
  constexpr std::size_t kStoreMembersPerRound = 2'000;
  testkit::TempDir dir;
  for (const std::size_t count : kScaleCounts) {
    // One file per count, so a timed save replaces a file of its own size and never one left by a
    // smaller count.
    const auto roster_path = dir / ("roster-" + std::to_string(count) + ".json");
    store::RosterStore roster;
    roster.members = members(count);
    if (!roster.save_to(roster_path)) fail("roster store", "the first save failed");
    report.add(
        scale_name("roster_store", count, "save"),
        ns_per_member([&] { keep(roster.save_to(roster_path)); }, count, kStoreMembersPerRound, 5),
        "ns");
    report.add(scale_name("roster_store", count, "load"),
               ns_per_member([&] { keep(store::RosterStore::load_from(roster_path)); }, count,
                             kStoreMembersPerRound, 5),
               "ns");

    const auto addrs_path = dir / ("peer-addrs-" + std::to_string(count) + ".json");
    store::PeerAddrStore addrs;
    // The same id is the key and the record's own id. As the ids are distinct, the store ends up
    // with count entries, the number that the time is divided by.
    for (std::size_t n = 0; n < count; ++n) addrs.set(hex_id(n), address_record(hex_id(n)));
    // As with the roster, the first save is untimed and leaves the file that the timed saves
    // replace and the loads read.
    if (!addrs.save_to(addrs_path)) fail("peer address store", "the first save failed");
    report.add(
        scale_name("peer_addr_store", count, "save"),
        ns_per_member([&] { keep(addrs.save_to(addrs_path)); }, count, kStoreMembersPerRound, 5),
        "ns");
    report.add(scale_name("peer_addr_store", count, "load"),
               ns_per_member([&] { keep(store::PeerAddrStore::load_from(addrs_path)); }, count,
                             kStoreMembersPerRound, 5),
               "ns");
  }
}

}  // namespace

// Each function builds its own input and the two store functions make their own folders, so none
// needs another to have run; the order here sets the order of the printed lines.
void codec_figures(Report& report) {
  seed_proof_figures(report);
  public_key_figure(report);
  roster_exchange_figures(report);
  pairing_seed_figures(report);
  roster_store_figures(report);
  codec_scale_figures(report);
  store_scale_figures(report);
}

}  // namespace zor::bench
