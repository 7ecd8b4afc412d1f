// The endpoint's receive path and routing tables: which connection a datagram belongs to, and
// what the endpoint answers itself (version negotiation, stateless resets, new connections).
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>

#include "quic/connection/conn_impl.h"
#include "quic/endpoint/clock.h"
#include "quic/endpoint/endpoint_core.h"

namespace zor::quic::detail {

namespace {

// Datagram reads per wake-up: enough to amortise the wait, few enough that ACKs leave promptly.
constexpr std::size_t kReadsPerWakeup = 16;

// Completed connections waiting for the application to accept them; further ones are closed
// as they complete until it catches up.
constexpr std::size_t kMaxAcceptQueue = 128;

}  // namespace

// The wait holds only a weak reference, so an idle socket does not keep the endpoint alive. It
// serves one wake-up: on_readable() has to start the next, and an error ends the chain.
void EndpointCore::start_receiving(std::size_t index) {
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  sockets_[index]->async_wait_readable([weak, index](const std::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_readable(index);
  });
}

void EndpointCore::on_readable(std::size_t index) {
  if (closed_) return;
  auto self = shared_from_this();
  UdpSocket& socket = *sockets_[index];
  // Replies and wake-ups wait until the whole batch is read, then leave at once.
  draining_ = true;
  bool ok =
      socket.receive(kReadsPerWakeup, [&](std::span<std::uint8_t> data, const SockAddr& from) {
        // An earlier datagram of the batch may have closed the endpoint; the rest is then read and
        // dropped.
        if (!closed_) handle_datagram(socket, data, from);
      });
  // Runs even if the read failed, because drain() also clears draining_. Left set, it would keep
  // schedule_drain() from ever posting again.
  drain();
  // Waiting again after at most kReadsPerWakeup reads gives other handlers a turn; data left in
  // the socket makes the new wait complete at once.
  if (ok && !closed_) start_receiving(index);
}

void EndpointCore::handle_datagram(UdpSocket& socket, std::span<std::uint8_t> data,
                                   const SockAddr& from) {
  ngtcp2_version_cid vc;
  // A short header does not carry the length of its connection ID, so the decoder is told to take
  // kScidLen bytes. The IDs this endpoint issues must therefore have that length.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (version_negotiations_.take(now_ns())) send_version_negotiation(socket, from, vc);
    return;
  }
  if (rv != 0) return;

  if (auto it = routes_.find(CidKey(vc.dcid, vc.dcidlen)); it != routes_.end()) {
    it->second->read(socket, from, data);
    return;
  }
  // The top bit of the first byte marks a long header: 0xc3 & 0x80 is 0x80, while 0x43 & 0x80 is
  // 0. The byte exists, since an empty datagram does not get past the decoder.
  const bool long_header = (data[0] & 0x80) != 0;
  if (long_header) {
    accept_initial(socket, data, from);
    return;
  }
  if (data.size() >= NGTCP2_STATELESS_RESET_TOKENLEN) {
    ResetToken token;
    // The token is the tail of the datagram: with 43 bytes, the 16 from offset 27 on. On a match
    // the connection reads the whole datagram and judges the reset itself.
    std::memcpy(token.data(), data.data() + data.size() - token.size(), token.size());
    if (auto it = reset_tokens_.find(token); it != reset_tokens_.end()) {
      it->second->read(socket, from, data);
      return;
    }
  }
  // The budget is asked last, so a datagram that fails the length test does not use it up.
  if (vc.dcidlen == kScidLen && stateless_resets_.take(now_ns())) {
    send_stateless_reset(socket, from, std::span<const std::uint8_t>(vc.dcid, vc.dcidlen),
                         data.size());
  }
}

void EndpointCore::send_version_negotiation(UdpSocket& socket, const SockAddr& to,
                                            const ngtcp2_version_cid& vc) {
  std::uint8_t grease[4];
  random_bytes(grease);
  // Builds a version of the reserved form 0x?a?a?a?a, which makes peers cope with versions they do
  // not know. Random bytes 12 34 56 78 give 0x10305070 after the mask and 0x1a3a5a7a after the OR.
  std::uint32_t reserved = ((static_cast<std::uint32_t>(grease[0]) << 24 | grease[1] << 16 |
                             grease[2] << 8 | grease[3]) &
                            0xf0f0f0f0u) |
                           0x0a0a0a0au;
  const std::uint32_t versions[] = {reserved, NGTCP2_PROTO_VER_V1};
  std::uint8_t unused;
  random_bytes(std::span(&unused, 1));
  std::array<std::uint8_t, 256> buf;
  // The reply swaps the IDs: it goes to the sender's source ID.
  ngtcp2_ssize n =
      ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen,
                                           vc.dcid, vc.dcidlen, versions, std::size(versions));
  if (n > 0) socket.send(to, std::span(buf.data(), static_cast<std::size_t>(n)), n);
}

void EndpointCore::send_stateless_reset(UdpSocket& socket, const SockAddr& to,
                                        std::span<const std::uint8_t> dcid, std::size_t received) {
  // Shorter than what triggered it, so two endpoints can never answer each other for ever.
  constexpr std::size_t kMaxLen = 43;
  // 5 random bytes and the 16 of the token make 21. A datagram of 21 bytes gets no answer, one of
  // 22 gets 21 bytes with 5 random ones, and one of 1200 gets the full 43 with 27 random ones.
  constexpr std::size_t kMinLen =
      NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (received <= kMinLen) return;
  std::size_t len = std::min(received - 1, kMaxLen);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid.data(), dcid.size());
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  // The token is computed again from the connection ID and the secret, so it matches the one
  // issued for that ID without any stored state.
  generate_reset_token(token, cid);
  std::array<std::uint8_t, kMaxLen> rand;
  std::size_t randlen = len - NGTCP2_STATELESS_RESET_TOKENLEN;
  random_bytes(std::span(rand.data(), randlen));
  std::array<std::uint8_t, kMaxLen> buf;
  ngtcp2_ssize n =
      ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token, rand.data(), randlen);
  if (n > 0) socket.send(to, std::span(buf.data(), static_cast<std::size_t>(n)), n);
}

void EndpointCore::accept_initial(UdpSocket& socket, std::span<std::uint8_t> data,
                                  const SockAddr& from) {
  // Without protocols to offer, the endpoint only dials.
  if (alpns_.empty()) return;
  ngtcp2_pkt_hd hd;
  // Also drops the other long-header packets whose connection ID is unknown, since only an Initial
  // can open a connection.
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  // Dropped without an answer while the queue is full; a client that sends its Initial again gets
  // another chance once the application has accepted some.
  if (accept_queue_.size() >= kMaxAcceptQueue) return;
  std::optional<ngtcp2_cid> odcid;
  // A token with another first byte is treated as if there were none. A set odcid means that the
  // sender returned a Retry token that holds for its address.
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    // A Retry token that does not hold (replayed from elsewhere, expired, forged) proves
    // nothing about the sender; a fresh Retry would only feed a replaying attacker.
    odcid = retry_tokens_.check(std::span<const std::uint8_t>(hd.token.base, hd.token.len), from,
                                hd.dcid, now_ns());
    if (!odcid) return;
  }
  const base::Source source =
      socket.relay_url() != nullptr ? source_of_stand_in(from) : source_of_address(from);
  const auto judged = admission_.judge(source, odcid.has_value());
  switch (judged.verdict) {
    case HandshakeAdmission::Verdict::kAccept:
      break;
    case HandshakeAdmission::Verdict::kRetry:
      send_retry(socket, from, hd);
      return;
    case HandshakeAdmission::Verdict::kDrop:
      return;
  }
  auto conn = ConnImpl::accept(*this, socket, from, hd, odcid);
  // Tested before the displaced handshake is closed, so a connection that cannot be created costs
  // no other its place.
  if (!conn) return;
  if (judged.displaced) {
    // Closing it ends its admission (incoming_failed), which frees the slot taken below.
    if (auto victim = conns_.find(reinterpret_cast<ConnImpl*>(*judged.displaced));
        victim != conns_.end()) {
      auto displaced = victim->second;
      displaced->abandon();
    }
  }
  // The table entry, the admission and its flag are all in place before the first read, because
  // that read may already fail and release the connection, which undoes all three.
  conns_.emplace(conn->get(), *conn);
  if (trim_) trim_->table_size(conns_.size());
  admission_.started(source, reinterpret_cast<HandshakeAdmission::HandshakeId>(conn->get()));
  (*conn)->admitted_ = true;
  (*conn)->read(socket, from, data);
}

void EndpointCore::send_retry(UdpSocket& socket, const SockAddr& to, const ngtcp2_pkt_hd& hd) {
  // The client addresses its next Initial to this new ID. The token ties the ID to the sender's
  // address and to the original ID, which check() gives back later, so nothing is stored here in
  // between.
  const ngtcp2_cid retry_scid = random_cid(kScidLen);
  const std::vector<std::uint8_t> token = retry_tokens_.make(to, retry_scid, hd.dcid, now_ns());
  if (token.empty()) return;
  std::array<std::uint8_t, 256> buf;
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                token.data(), token.size());
  if (n <= 0) return;
  socket.send(to, std::span(buf.data(), static_cast<std::size_t>(n)), n);
  ++retries_sent_;
}

void EndpointCore::incoming_failed(ConnImpl& conn) {
  // Reached on success, on failure and again on release; the flag makes sure that each admission
  // is ended once.
  if (!conn.admitted_) return;
  admission_.ended(reinterpret_cast<HandshakeAdmission::HandshakeId>(&conn));
  conn.admitted_ = false;
}

void EndpointCore::generate_reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(),
                                               &cid);
}

void EndpointCore::add_route(const ngtcp2_cid& cid, ConnImpl& conn) {
  CidKey key(cid);
  // A repeated ID moves to the new connection, while the former owner still lists it. The list in
  // the connection is what lets release() find its entries without searching the table.
  routes_[key] = &conn;
  conn.routes_.push_back(key);
}

void EndpointCore::remove_route(const ngtcp2_cid& cid) {
  CidKey key(cid);
  auto it = routes_.find(key);
  if (it == routes_.end()) return;
  // The owner's list is updated while the iterator is still valid; both sides must lose the key
  // together.
  auto& owned = it->second->routes_;
  std::erase(owned, key);
  routes_.erase(it);
}

void EndpointCore::add_reset_token(const std::uint8_t* token, ConnImpl& conn) {
  ResetToken key;
  // The caller's pointer must lead to a full token, as its length is not passed along.
  std::memcpy(key.data(), token, key.size());
  reset_tokens_[key] = &conn;
  conn.tokens_.push_back(key);
}

void EndpointCore::remove_reset_token(const std::uint8_t* token) {
  ResetToken key;
  std::memcpy(key.data(), token, key.size());
  auto it = reset_tokens_.find(key);
  if (it == reset_tokens_.end()) return;
  std::erase(it->second->tokens_, key);
  reset_tokens_.erase(it);
}

void EndpointCore::release(ConnImpl& conn) {
  for (const auto& key : conn.routes_) {
    // The owner is compared because the entry may have passed to another connection since, whose
    // route must stay.
    if (auto it = routes_.find(key); it != routes_.end() && it->second == &conn) routes_.erase(it);
  }
  conn.routes_.clear();
  for (const auto& key : conn.tokens_) {
    if (auto it = reset_tokens_.find(key); it != reset_tokens_.end() && it->second == &conn) {
      reset_tokens_.erase(it);
    }
  }
  conn.tokens_.clear();
  incoming_failed(conn);
  // This may drop the last reference and destroy `conn`, so nothing after it may touch the
  // connection. Callers that go on using it need a reference of their own.
  conns_.erase(&conn);
  if (trim_) trim_->table_size(conns_.size());
}

}  // namespace zor::quic::detail
