// Writes the valid encodings that start the fuzz corpora, made with the library's own encoders
// and writers wherever one exists, so that the seeds follow the formats when they change.
//
//   fuzz-seed-corpus <folder>     writes <folder>/<target>/<case> for every target below
//
// Hand-written seeds of the other written forms (arrays for records, unit enums as objects)
// are kept under fuzz/corpus/<target>/; fuzz/run-all uses both.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "roster_json.h"
#include "seedproof/seedproof_codec.h"
#include "zor/net/mesh/seed_proof.h"
#include "zor/net/pairing/wire.h"
#include "zor/net/registry.h"
#include "zor/relay/frame.h"
#include "zor/store/json.h"
#include "zor/store/peer_addr_store.h"
#include "zor/store/roster_store.h"

namespace {

namespace fs = std::filesystem;
using zor::proto::Bytes;
using zor::store::Json;

// The two ids are fixed rather than generated, so each run describes the same nodes. They differ,
// so the samples can hold records of two nodes.
const char* const kNodeA = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
const char* const kNodeB = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Failures go into one flag that is never cleared, so the functions below need not return a status
// and main asks once at the end.
class CorpusWriter {
 public:
  explicit CorpusWriter(fs::path root) : root_(std::move(root)) {}

  // An existing file of the same target and name is replaced, so case names must be unique within
  // a target.
  void write(std::string_view target, std::string_view name, std::string_view bytes) {
    const fs::path folder = root_ / target;
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also ends here: it leaves the stream in a failed state, in which the write
    // above does nothing.
    if (!out) failed_ = true;
  }
  // The bytes are viewed, not copied; the view is used only during the call, while the caller's
  // buffer is still alive.
  void write(std::string_view target, std::string_view name, const Bytes& bytes) {
    write(target, name,
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // Needed, with note_failure, where a store saves its own file and the writer never sees the
  // bytes.
  const fs::path& root() const { return root_; }
  void note_failure() { failed_ = true; }
  bool failed() const { return failed_; }

 private:
  fs::path root_;
  bool failed_ = false;
};

Json address_record(const char* id, int port) {
  Json addrs = Json::array();
  addrs.push_back(Json{{"Ip", "127.0.0.1:" + std::to_string(port)}});
  addrs.push_back(Json{{"Ip", "[::1]:" + std::to_string(port)}});
  Json record = Json::object();
  record["id"] = id;
  record["addrs"] = std::move(addrs);
  return record;
}

// One member has every field filled and the other has empty texts, no address and a zero, so each
// encoder that takes this roster writes both forms. The tombstone pairs kNodeB with "work", while
// the member pairs it with "home".
zor::store::RosterStore sample_roster() {
  zor::store::RosterStore roster;
  roster.members.push_back(
      {kNodeA, "home", "laptop", "4c4c4544-0042", address_record(kNodeA, 4433), "1700000000", 3});
  roster.members.push_back({kNodeB, "home", "", "", std::nullopt, "1700000123", 0});
  roster.tombstones.push_back({kNodeB, "work", "1700000000000"});
  return roster;
}

void append_field(Bytes& out, std::string_view text) {
  zor::net::pairing::put_len_prefixed(out, zor::proto::as_bytes(text));
}

// Highest byte first: 56666666 is 0x0360AA2A and becomes 00 00 00 00 03 60 AA 2A. The shift must
// be signed, since the loop ends when it drops from 0 to -8.
void append_u64(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void write_seed_proof_messages(CorpusWriter& out) {
  using namespace zor::net::mesh;
  const std::string target = "seed-proof-message";
  Nonce nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7);
  // The cases include empty lists and an empty name. "proofs-two" is as long as a proof list may
  // be, because the fuzz target requires at most two entries in a decoded message.
  const std::vector<std::pair<const char*, SeedProofMessage>> cases = {
      {"hello", {SeedProofMessage::Hello{nonce, {"home", "work", ""}}}},
      {"hello-none", {SeedProofMessage::Hello{nonce, {}}}},
      {"proofs-none", {SeedProofMessage::Proofs{}}},
      {"proofs-two", {SeedProofMessage::Proofs{{{7, ProofTag{1, 2, 3}}, {6, ProofTag{9}}}}}},
      {"fixed0", {SeedProofMessage::Fixed0{{5}}}},
      {"fixed1", {SeedProofMessage::Fixed1{{6}}}},
  };
  for (const auto& [name, message] : cases)
    out.write(target, name, encode_seed_proof_message(message));
}

void write_seed_proof_phases(CorpusWriter& out) {
  using namespace zor::daemon;
  const zor::store::RosterStore roster = sample_roster();
  out.write("roster-exchange", "roster", encode_roster_exchange(roster.members, roster.tombstones));
  out.write("roster-exchange", "empty", encode_roster_exchange({}, {}));
  // Parentheses matter here: they give 20 bytes of 0xAB, while braces would give the two bytes 20
  // and 0xAB. Twenty bytes are what the 40 hex characters of a written seed stand for.
  const Bytes seed(20, 0xAB);
  out.write("seed-push", "two", encode_seed_push({{"home", seed, 8}, {"work", Bytes(20, 1), 2}}));
  out.write("seed-push", "empty", encode_seed_push({}));
}

// Every kind of pairing message: the accepting side's through the library, the joiner's made
// here (the library holds only the accepting side).
std::vector<std::pair<std::string, Bytes>> pair_messages() {
  namespace pairing = zor::net::pairing;
  const zor::store::RosterStore roster = sample_roster();
  // The seed, tag and SPAKE message are plain filler of the right shape; no ceremony computed
  // them.
  pairing::SubnetSeed seed;
  seed.fill(0x5A);
  pairing::WireTag tag;
  tag.fill(0x11);
  const Bytes spake_msg(33, 0x42);

  // Braces make a single byte of value 1, the number that opens this kind of message. The other
  // messages built by hand open with 3, 5 and 7 in the same way.
  Bytes hello{1};
  append_field(hello, "home");
  append_u64(hello, 56666666);
  // Copied before the two extra fields go on, so that the short form stays as a case of its own.
  Bytes hello_intro = hello;
  append_field(hello_intro, "laptop");
  append_field(hello_intro, "4c4c4544-0042");
  Bytes spake1{3};
  pairing::put_len_prefixed(spake1, spake_msg);
  Bytes confirm{5};
  // The tag goes in without a length in front, unlike the SPAKE message above.
  confirm.insert(confirm.end(), tag.begin(), tag.end());
  // Built by hand because the encode_seed call below also takes the roster lists; this form ends
  // right after the number.
  Bytes seed_without_roster{7};
  seed_without_roster.insert(seed_without_roster.end(), seed.begin(), seed.end());
  append_u64(seed_without_roster, 4);

  return {
      {"abort", pairing::encode_abort(2, 30)},
      {"hello", hello},
      {"hello-intro", hello_intro},
      {"announce", pairing::encode_announce(4)},
      {"spake1", spake1},
      {"spake2", pairing::encode_spake2(spake_msg, tag)},
      {"confirm", confirm},
      {"done", pairing::encode_done(true)},
      {"seed", pairing::encode_seed(seed, 4, roster.members, roster.tombstones)},
      {"seed-no-roster", seed_without_roster},
  };
}

// Puts a four-byte length, highest byte first, before the payload: 300 bytes give 00 00 01 2C. The
// length counts the payload alone, not itself.
Bytes frame(const Bytes& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  Bytes out{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The frame target's first byte chooses how its stream ends (see pair_frame_stream_fuzz.cc).
void write_pair_wire(CorpusWriter& out) {
  // This first byte is for the fuzz target and lies outside the frames. The joined stream uses 0
  // and the single-frame ones use 1, so the corpus starts with both values.
  Bytes ceremony{0};
  for (const auto& [name, payload] : pair_messages()) {
    out.write("pair-message", name, payload);
    Bytes single{1};
    const Bytes framed = frame(payload);
    single.insert(single.end(), framed.begin(), framed.end());
    out.write("pair-frame-stream", name, single);
    ceremony.insert(ceremony.end(), framed.begin(), framed.end());
  }
  // The frames stand in the order of the list, with the abort first, so this is a stream of frames
  // and not the course of a real ceremony.
  out.write("pair-frame-stream", "every-kind", ceremony);
}

void write_store_texts(CorpusWriter& out) {
  const auto roster = zor::store::roster_to_json_text(sample_roster());
  if (roster) out.write("roster-store", "written", *roster);

  zor::store::PeerAddrStore peers;
  peers.set(kNodeA, address_record(kNodeA, 4433));
  peers.set(kNodeB, address_record(kNodeB, 5544));
  // The store writes this file itself, so its result has to be passed on by hand. The path keeps
  // the <target>/<case> form of the other seeds.
  if (!peers.save_to(out.root() / "peer-addr-store" / "written")) out.note_failure();

  // One value is written in two layouts, indented and compact, so both spacings are among the
  // seeds.
  const Json address = address_record(kNodeA, 4433);
  if (const auto pretty = zor::store::write_json_pretty(address)) {
    out.write("json-value", "address-pretty", *pretty);
  }
  out.write("json-value", "address-compact", address.dump());

  zor::net::SubnetRegistry registry;
  // The values are matched to the fields by position, so a change in the order of Instance's
  // fields must be followed here.
  registry.by_id["agent-1"].push_back({kNodeA,
                                       zor::net::Status::Active,
                                       3,
                                       "cpu=4",
                                       1700000000000,
                                       {"bash", "pwsh"},
                                       "laptop",
                                       "4c4c4544-0042",
                                       "desktop"});
  // Only the node and status are set; the other fields keep their defaults, as a contrast to the
  // full entry above.
  zor::net::Instance offline;
  offline.node = kNodeB;
  offline.status = zor::net::Status::Offline;
  registry.by_id["agent-2"].push_back(offline);
  registry.node_labels[kNodeA] = {"laptop", 3};
  if (const auto text = zor::net::write_subnet_registry(registry)) {
    out.write("registry", "written", *text);
  }
}

void write_small_texts(CorpusWriter& out) {
  std::array<std::uint8_t, 48> reply{};
  // The low three bits give the mode: 0x24 & 7 is 4. The fuzz target demands that mode and a
  // non-zero stratum of any reply that matches its request.
  reply[0] = 0x24;  // leap 0, version 4, mode 4 (server)
  reply[1] = 2;     // stratum
  const std::array<std::uint8_t, 8> originate = {1, 2, 3, 4, 5, 6, 7, 8};
  // Bytes 24 to 31 are where the fuzz target reads the echoed request timestamp.
  std::copy(originate.begin(), originate.end(), reply.begin() + 24);
  const std::array<std::uint8_t, 4> transmit_2024 = {0xE9, 0x3C, 0x4A, 0x80};
  // Fills the whole seconds of the transmit time, bytes 40 to 43; the fraction after them stays
  // zero.
  std::copy(transmit_2024.begin(), transmit_2024.end(), reply.begin() + 40);
  out.write("sntp-reply", "server-2024", Bytes(reply.begin(), reply.end()));
  // The seconds become 0x003C4A80, or 3951232; counted from the start of the next era in February
  // 2036, that falls in March 2036. The rest of the reply is unchanged.
  reply[40] = 0x00;  // the next era: after 2036
  out.write("sntp-reply", "server-2036", Bytes(reply.begin(), reply.end()));

  out.write("epoch-text", "plain", "42");
  out.write("epoch-text", "signed-spaced", " +0007\n");
  // This is 2^64 - 1, the largest value 64 bits can hold.
  out.write("epoch-text", "largest", "18446744073709551615");

  out.write("seed-hex", "lower", "00112233445566778899aabbccddeeff01234567");
  // Both texts have the 40 characters the target requires of a seed that parses. Here four of the
  // twenty pairs are a plus sign and one digit, such as "+0".
  out.write("seed-hex", "mixed-plus", "+0+1AaBbCcDdEeFf00112233445566778899+f+A");
}

void write_relay_frames(CorpusWriter& out) {
  using zor::relay::FrameType;
  // The sizes come from the library's constants, so these frames follow a change there.
  const std::vector<std::uint8_t> key(zor::relay::kKeySize, 0x42);
  const std::vector<std::uint8_t> datagram(1200, 0x17);
  const std::vector<std::uint8_t> ping(zor::relay::kPingSize, 1);
  // Each call adds its frame to the end of the buffer, so the order of calls is the order in the
  // stream. The two directions have separate buffers because each has its own target.
  Bytes from_client;
  zor::relay::append_frame(from_client, FrameType::kAnswer, key,
                           std::vector<std::uint8_t>(zor::relay::kSignatureSize, 2));
  zor::relay::append_frame(from_client, FrameType::kSend, key, datagram);
  zor::relay::append_frame(from_client, FrameType::kPing, {}, ping);
  out.write("relay-frame-from-client", "answer-send-ping", from_client);
  Bytes from_relay;
  zor::relay::append_frame(from_relay, FrameType::kChallenge, {},
                           std::vector<std::uint8_t>(zor::relay::kChallengeSize, 3));
  zor::relay::append_frame(from_relay, FrameType::kWelcome, {}, {});
  zor::relay::append_frame(from_relay, FrameType::kReceive, key, datagram);
  zor::relay::append_frame(from_relay, FrameType::kGone, key, {});
  zor::relay::append_frame(from_relay, FrameType::kPong, {}, ping);
  out.write("relay-frame-from-relay", "challenge-welcome-receive-gone-pong", from_relay);
}

}  // namespace

// Exits with 2 for wrong usage, 1 for a noted failure and 0 otherwise. Files already in the folder
// under other names are left there, so a renamed case leaves its old seed behind.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz-seed-corpus <folder>\n");
    return 2;
  }
  CorpusWriter out(argv[1]);
  write_seed_proof_messages(out);
  write_seed_proof_phases(out);
  write_pair_wire(out);
  write_store_texts(out);
  write_small_texts(out);
  write_relay_frames(out);
  // Checked only after every group has run, so a noted failure does not keep the remaining seeds
  // from being written.
  if (out.failed()) {
    std::fprintf(stderr, "fuzz-seed-corpus: cannot write under %s\n", argv[1]);
    return 1;
  }
  return 0;
}
