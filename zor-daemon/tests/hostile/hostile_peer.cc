/*
 * Plays one side of the seed-proof exchange over a real QUIC connection: honestly for a scripted
 * number of messages, then with an optional deviation, then with a scripted ending. HostilePeer
 * owns the endpoint and spawns a coroutine that dials or accepts; that coroutine hands the
 * connection to a Player, whose PeerEnd comes back through the future with the connection and
 * stream halves in it. Messages have to run in numeric order, because the player's proofs are
 * computed from the nonce read out of the host's hello.
 */
#include "hostile/hostile_peer.h"

#include <utility>

#include "seedproof/seedproof_codec.h"
#include "seedproof/seedproof_judge.h"
#include "support/seedproof_wire.h"
#include "zor/net/endpoint.h"

namespace zor::daemon::testing {
namespace {

using net::mesh::MeshRole;
using net::mesh::Nonce;
using net::mesh::SeedProofMessage;

// One side of the exchange as the peer plays it. Even messages are the dialer's, odd ones the
// acceptor's; each pair is hello, proofs, roster, seed push in turn.
class Player {
 public:
  Player(quic::Connection conn, MeshRole role, proto::NodePublicKey own_key,
         proto::NodePublicKey host_key)
      : role_(role), own_key_(own_key), host_key_(host_key), own_nonce_(random_nonce()) {
    end_.conn = std::move(conn);
  }

  // Awaited calls take named values and awaited results land in named locals (g++ 12).
  asio::awaitable<PeerEnd> play(Script script) {
    // Messages 0 to honest - 1 are played. A dialer with honest = 3 writes 0, reads 1 and writes
    // 2, so a deviation would come at message 3.
    for (int i = 0; i < script.honest; ++i) {
      bool ok = false;
      if (own(i)) {
        ok = co_await write_own(i);
      } else {
        ok = co_await read_host(i);
      }
      // A message that fails ends the script here: played is not set, and neither the deviation
      // nor the ending runs.
      if (!ok) co_return std::move(end_);
    }
    // Set before the deviation, whose write result is dropped: played speaks for the honest
    // messages alone.
    end_.played = true;
    co_await deviate(script);
    const bool has_stream = co_await ensure_stream_for(script.ending);
    switch (script.ending) {
      case Ending::kHold:
        break;
      case Ending::kClose:
        end_.conn->close(9, "bye");
        break;
      case Ending::kReset:
        if (has_stream) end_.send->reset(5);
        break;
      case Ending::kFinish:
        if (has_stream) end_.send->finish();
        break;
    }
    co_return std::move(end_);
  }

 private:
  // Message 2 is the dialer's (true == true) and message 3 the acceptor's (false == false).
  bool own(int message) const { return (message % 2 == 0) == (role_ == MeshRole::Dialer); }

  // The dialer opens the exchange's stream; the acceptor takes the one the host opened.
  asio::awaitable<quic::Result<quic::BiStream>> open_or_accept() {
    if (role_ == MeshRole::Dialer) co_return co_await end_.conn->open_bi();
    co_return co_await end_.conn->accept_bi();
  }

  // Every read and write comes through here, so the first one gets the stream and later ones reuse
  // it. Both halves are set together, which is why testing send_ alone is enough.
  asio::awaitable<bool> ensure_stream() {
    if (end_.send) co_return true;
    auto stream = co_await open_or_accept();
    if (!stream) co_return false;
    end_.send.emplace(std::move(stream->send));
    end_.recv.emplace(std::move(stream->recv));
    co_return true;
  }

  // Reset and finish act on a stream, so with honest = 0 one is opened, or awaited from the host,
  // just for the ending. Close and hold need none and must not wait for one.
  asio::awaitable<bool> ensure_stream_for(Ending ending) {
    if (ending == Ending::kReset || ending == Ending::kFinish) co_return co_await ensure_stream();
    co_return end_.send.has_value();
  }

  // Takes the bytes by value so that they live in this coroutine's frame while write_all is
  // awaited.
  asio::awaitable<bool> write(Bytes bytes) {
    const bool has_stream = co_await ensure_stream();
    if (!has_stream) co_return false;
    auto written = co_await end_.send->write_all(bytes);
    co_return written.has_value();
  }

  asio::awaitable<bool> write_own(int message) { co_return co_await write(own_frame(message)); }

  // Checks only that the frame decodes as the kind due at this step; what the host put in it is
  // left to the tests. Halving the number gives the kind for either role: 2 and 3 both give 1,
  // proofs.
  asio::awaitable<bool> read_host(int message) {
    const bool has_stream = co_await ensure_stream();
    if (!has_stream) co_return false;
    auto payload = co_await read_raw_frame(*end_.recv);
    if (!payload) co_return false;
    switch (message / 2) {
      case 0: {
        auto decoded = net::mesh::decode_seed_proof_message(*payload);
        const auto* hello =
            decoded ? std::get_if<SeedProofMessage::Hello>(&decoded->value) : nullptr;
        if (hello == nullptr) co_return false;
        // Kept for own_proofs, which needs the nonces of both sides.
        host_nonce_ = hello->nonce;
        co_return true;
      }
      case 1: {
        auto decoded = net::mesh::decode_seed_proof_message(*payload);
        co_return decoded&& std::holds_alternative<SeedProofMessage::Proofs>(decoded->value);
      }
      case 2:
        co_return decode_roster_exchange(*payload).has_value();
      default:
        co_return decode_seed_push(*payload).has_value();
    }
  }

  // Both deviations that use a next frame build message number honest, so the script must stop
  // where the peer's turn comes: an even count for a dialer, an odd one for an acceptor. Any other
  // deviation value sends nothing.
  asio::awaitable<void> deviate(const Script& script) {
    if (std::holds_alternative<HalfOfNext>(script.deviation)) {
      Bytes frame = own_frame(script.honest);
      // Cuts the finished frame, not its payload, so the host is left waiting for the rest of a
      // frame already begun.
      frame.resize(frame.size() / 2);
      co_await write(std::move(frame));
    } else if (const auto* raw = std::get_if<RawBytes>(&script.deviation)) {
      Bytes bytes = raw->bytes;
      if (raw->then_next) {
        const Bytes next = own_frame(script.honest);
        // Joined into one buffer, so the raw bytes and the honest frame go out in a single write.
        bytes.insert(bytes.end(), next.begin(), next.end());
      }
      co_await write(std::move(bytes));
    }
  }

  // A message that is the host's to send is recorded as a test failure, but the frame is still
  // built.
  Bytes own_frame(int message) const {
    if (!own(message)) ADD_FAILURE() << "message " << message << " is the host's to send";
    switch (message / 2) {
      case 0:
        return framed(hello_payload(own_nonce_, {kHome}));
      case 1:
        return framed(proofs_payload(own_proofs()));
      case 2: {
        const store::RosterEntry self{.pubkey_hex = own_key_.to_hex(),
                                      .subnet = kHome,
                                      .label = "hostile",
                                      .machine_id = "m",
                                      .address = std::nullopt,
                                      .last_seen = "1",
                                      .lease_epoch = 1};
        return framed(encode_roster_exchange({self}, {}));
      }
      default:
        return pushed_seed_frame();
    }
  }

  // The contexts take the dialer's key and nonce before the acceptor's, whichever side this is, so
  // an acceptor passes the host's values first. If no contexts can be built the list is empty, and
  // the proofs message carries no entries.
  std::vector<net::mesh::ProofEntry> own_proofs() const {
    const bool dialer = role_ == MeshRole::Dialer;
    auto contexts =
        build_proof_contexts({kHome}, make_membership_index(home_membership()),
                             dialer ? own_key_ : host_key_, dialer ? host_key_ : own_key_,
                             dialer ? own_nonce_ : host_nonce_, dialer ? host_nonce_ : own_nonce_);
    if (!contexts) return {};
    return own_seed_proofs(contexts->front(), role_);
  }

  MeshRole role_;
  proto::NodePublicKey own_key_;
  proto::NodePublicKey host_key_;
  Nonce own_nonce_;
  Nonce host_nonce_{};
  PeerEnd end_;
};

// g++ 12 with the sanitizers misreads Asio's coroutine-frame allocator here (an inlined aligned
// new paired with the frame's own operator delete) as a mismatched new/delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<PeerEnd> dial_and_play(std::shared_ptr<quic::Endpoint> endpoint,
                                       proto::NodePublicKey own_key, net::AddressRecord host,
                                       Script script) {
  const proto::NodePublicKey host_key = host.id;
  std::string alpn = "zor-core/net/0";
  auto conn = co_await endpoint->connect(net::peer_address_of(host), std::move(alpn));
  if (!conn) co_return PeerEnd{};
  // The player lives in this coroutine's frame, and play works on its members, so it has to be
  // awaited here to the end.
  Player player(std::move(*conn), MeshRole::Dialer, own_key, host_key);
  co_return co_await player.play(std::move(script));
}

asio::awaitable<PeerEnd> accept_and_play(std::shared_ptr<quic::Endpoint> endpoint,
                                         proto::NodePublicKey own_key, Script script) {
  auto conn = co_await endpoint->accept();
  if (!conn) co_return PeerEnd{};
  // A dialer knows the host's key from the address record; an acceptor learns it from the
  // connection. The proof contexts need it in both cases.
  auto host_key = proto::NodePublicKey::from_bytes(conn->remote_key());
  if (!host_key) co_return PeerEnd{};
  Player player(std::move(*conn), MeshRole::Acceptor, own_key, *host_key);
  co_return co_await player.play(std::move(script));
}

#pragma GCC diagnostic pop

}  // namespace

std::vector<SubnetMembership> home_membership() {
  return {{.name = kHome, .seed = Bytes(20, 1), .previous = std::nullopt, .epoch = 1}};
}

// Leaves the deviation at its default: after(2, Ending::kClose) plays messages 0 and 1, then
// closes.
Script after(int honest, Ending ending) {
  Script script;
  script.honest = honest;
  script.ending = ending;
  return script;
}

Script after(int honest, Deviation deviation, Ending ending) {
  return Script{.honest = honest, .deviation = std::move(deviation), .ending = ending};
}

// Doubles as the honest seed push of either role, messages 6 and 7.
Bytes pushed_seed_frame() {
  return framed(encode_seed_push({{kHome, Bytes(20, kPushedSeedFill), kPushedEpoch}}));
}

HostilePeer::HostilePeer() {
  // Port 0 lets the system pick a free port, which addr reads back from the bound endpoint.
  const asio::ip::udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto endpoint = quic::Endpoint::bind(runner_.executor(), key_.secret_bytes(), {{loopback}},
                                       {"zor-core/net/0"}, quic::TransportConfig{});
  if (!endpoint) {
    ADD_FAILURE() << "hostile peer bind: " << endpoint.error().message();
    return;
  }
  endpoint_ = std::move(*endpoint);
}

// Drops this object's share of the endpoint while runner_, on whose executor it was bound, still
// exists. A coroutine in progress holds a share of its own.
HostilePeer::~HostilePeer() { endpoint_.reset(); }

net::AddressRecord HostilePeer::addr() const {
  net::AddressRecord record{key_.public_key(), {}};
  for (const auto& address : endpoint_->local_endpoints()) {
    record.addrs.insert(net::TransportAddr::Ip(address));
  }
  return record;
}

std::future<PeerEnd> HostilePeer::dial(net::AddressRecord host, Script script) {
  // The coroutine takes its parameters by value, so nothing it uses hangs on this call's arguments
  // once the future is returned.
  return spawn(dial_and_play(endpoint_, key_.public_key(), std::move(host), std::move(script)));
}

std::future<PeerEnd> HostilePeer::accept(Script script) {
  return spawn(accept_and_play(endpoint_, key_.public_key(), std::move(script)));
}

}  // namespace zor::daemon::testing
