#include "zor/testkit/initial_forge.h"

#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "quic/endpoint/cid.h"
#include "quic/endpoint/clock.h"
#include "quic/endpoint/udp_socket.h"
#include "quic/tls/tls_credentials.h"
#include "quic/tls/tls_session.h"

namespace zor::testkit {

namespace detail = quic::detail;
using detail::now_ns;
using detail::SockAddr;

RawSocket::RawSocket(const asio::ip::address_v4& address) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(address.to_uint());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawSocket::~RawSocket() {
  if (fd_ >= 0) ::close(fd_);
}

asio::ip::udp::endpoint RawSocket::local() const {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
  return {asio::ip::address_v4(ntohl(sin.sin_addr.s_addr)), ntohs(sin.sin_port)};
}

void RawSocket::send_to(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data) {
  ::sendto(fd_, data.data(), data.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
}

std::optional<std::vector<std::uint8_t>> RawSocket::receive(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  std::vector<std::uint8_t> buf(65536);
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::optional<RetryFields> parse_retry(std::span<const std::uint8_t> datagram) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_pkt_decode_hd_long(&hd, datagram.data(), datagram.size()) < 0) return std::nullopt;
  if (hd.type != NGTCP2_PKT_RETRY) return std::nullopt;
  // Flags, version, both IDs with their lengths; then the token up to the 16-byte tag.
  const std::size_t header = 1 + 4 + 1 + hd.dcid.datalen + 1 + hd.scid.datalen;
  constexpr std::size_t kTag = 16;
  if (datagram.size() < header + kTag) return std::nullopt;
  return RetryFields{hd.scid, {datagram.begin() + header, datagram.end() - kTag}};
}

struct InitialForge::State {
  ngtcp2_conn* conn = nullptr;
  std::unique_ptr<detail::TlsCredentials> creds;
  std::unique_ptr<detail::TlsSession> tls;
  SockAddr local;
  SockAddr server;
};

namespace {

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  detail::random_bytes(std::span(dest, len));
}

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
  *cid = detail::random_cid(len);
  detail::random_bytes(std::span(token, NGTCP2_STATELESS_RESET_TOKENLEN));
  return 0;
}

ngtcp2_callbacks forge_callbacks() {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  return cb;
}

}  // namespace

InitialForge::InitialForge(const asio::ip::udp::endpoint& local,
                           const asio::ip::udp::endpoint& server,
                           const std::optional<RetryFields>& retry, const std::string& alpn)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.local = SockAddr::from(local);
  s.server = SockAddr::from(server);
  ngtcp2_cid dcid = retry ? retry->scid : detail::random_cid(detail::kInitialDcidLen);
  ngtcp2_cid scid = detail::random_cid(detail::kScidLen);
  ngtcp2_path path{s.local.as_ngtcp2(), s.server.as_ngtcp2(), nullptr};
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  if (retry) settings.token = {const_cast<std::uint8_t*>(retry->token.data()), retry->token.size()};
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  const ngtcp2_callbacks cb = forge_callbacks();
  if (ngtcp2_conn_client_new(&s.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                             &params, nullptr, &s) != 0) {
    throw std::runtime_error("ngtcp2_conn_client_new failed");
  }
  // A ClientHello as our own dialers send it, so that the server goes as far as it would.
  quic::SecretKeyBytes secret;
  detail::random_bytes(secret);
  s.creds = std::move(detail::TlsCredentials::create(secret).value());
  s.tls = std::move(detail::TlsSession::dialer(*s.creds, alpn, quic::PublicKeyBytes{}).value());
  s.tls->attach(s.conn);
}

InitialForge::~InitialForge() {
  if (state_->conn != nullptr) ngtcp2_conn_del(state_->conn);
}

std::vector<std::uint8_t> InitialForge::next_datagram() {
  std::vector<std::uint8_t> buf(1452);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  const ngtcp2_ssize n =
      ngtcp2_conn_write_pkt(state_->conn, &ps.path, &pi, buf.data(), buf.size(), now_ns());
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

void InitialForge::receive(std::span<const std::uint8_t> datagram) {
  ngtcp2_path path{state_->local.as_ngtcp2(), state_->server.as_ngtcp2(), nullptr};
  ngtcp2_pkt_info pi{};
  ngtcp2_conn_read_pkt(state_->conn, &path, &pi, datagram.data(), datagram.size(), now_ns());
}

}  // namespace zor::testkit
