// The relay server: accepts TLS links, checks each client's answer to its challenge, and
// forwards opaque QUIC datagrams between the keys its clients hold. It cannot read or forge the
// end-to-end traffic, which the endpoints authenticate by key as on a direct path.
//
//   asio::io_context io;
//   auto server = RelayServer::listen(io, endpoint, credentials, ServerLimits{});
//   (*server)->start();
//   io.run();                    // until stop() has closed every link
//
// A key may be held by a few links at once (a client that reconnects before its old link is
// noticed dead, members of one subnet serving one meet key); beyond max_links_per_key the newest
// wins and the oldest is closed. Datagrams from one sender key to one receiver key go to one
// holder while the holders stay, chosen in O(1) per datagram (see holder_table.h).
//
// Slots are shared by source (an IPv4 address, an IPv6 /64 under its /48), never first come,
// first served: connections in their handshake and authenticated links each have a cap in all
// and one per source, and when a table is full a newcomer from a source holding fewer takes the
// slot of the source holding the most: its oldest handshake, or its link idle longest (see
// source_slots.h). A connection through TLS has answer_timeout to answer the challenge.
//
// Fair service on the one thread: a link's reader and its writer each yield to the others after
// 64 KiB (the reader also after 64 frames), a client over its rate budget is not read until the
// budget has refilled (TCP holds it back), and a receiver that reads slowly loses only what was
// sent to it.
//
// Threads: one; everything runs on the io_context's single thread.
#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "holder_table.h"
#include "source_slots.h"
#include "zor/base/memory_give_back.h"
#include "zor/relay/frame.h"
#include "zor/relay/tls_link.h"

namespace zor::relay {

struct ServerLimits {
  // Authenticated clients, in all and from one source (an IPv4 address, an IPv6 /64): enough for
  // many nodes behind one NAT. A full table takes a newcomer from a source holding fewer in place
  // of the link idle longest of the source holding the most.
  std::size_t max_clients = 10'000;
  std::size_t max_clients_per_source = 1'000;
  // Links that hold one key at once: a client that reconnects before its old link is noticed
  // dead, or a few members serving one meet key.
  std::size_t max_links_per_key = 4;
  // Connections that have not yet answered the challenge, in all and from one source (an IPv4
  // address, an IPv6 /64). A full table takes a newcomer from a source holding fewer in place of
  // the oldest connection of the source holding the most.
  std::size_t max_pending = 1'024;
  std::size_t max_pending_per_source = 32;
  // From the connection to its ClientHello.
  std::chrono::milliseconds hello_timeout{3'000};
  // For the TLS handshake and the answer together.
  std::chrono::milliseconds handshake_timeout{10'000};
  // From the end of the TLS handshake to the answer to the challenge.
  std::chrono::milliseconds answer_timeout{2'000};
  // A link that sent nothing for this long is closed (clients ping every 15 s).
  std::chrono::milliseconds idle_timeout{60'000};
  // Frames waiting for one client.
  std::size_t queue_bytes = 1 << 20;
  // Bytes of frames one client may send per second, and in one burst.
  std::uint64_t rate = 64ull << 20;
  std::uint64_t burst = 8ull << 20;
};

class RelayServer {
 public:
  // Errors: kClosed with the system's text (for example a port in use).
  static LinkResult<std::unique_ptr<RelayServer>> listen(
      asio::io_context& io, const asio::ip::tcp::endpoint& address,
      std::shared_ptr<const ServerCredentials> credentials, ServerLimits limits);
  ~RelayServer();

  asio::ip::tcp::endpoint local_endpoint() const;
  void start();
  // Closes the listening socket and every link (each sent close_notify when it can take it).
  void stop();

  struct Client;

 private:
  RelayServer(asio::io_context& io, std::shared_ptr<const ServerCredentials> credentials,
              ServerLimits limits);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Client> client);
  asio::awaitable<LinkResult<void>> authenticate(Client& client);
  asio::awaitable<LinkResult<std::array<std::uint8_t, kKeySize + kSignatureSize>>> read_answer(
      Client& client);
  asio::awaitable<void> handshake_deadline(Client& client);
  asio::awaitable<void> serve_frames(Client& client);
  asio::awaitable<void> write_loop(std::shared_ptr<Client> client);
  asio::awaitable<void> sweep_loop();
  void forward(Client& from, const Frame& frame);
  void enqueue(Client& to, FrameType type, std::span<const std::uint8_t> key,
               std::span<const std::uint8_t> body);
  // Makes room for an authenticated client and counts it; false when it is refused.
  bool admit(Client& client);
  // The link idle longest among those of `source`.
  Client& idle_longest(const base::SourceKey& source);
  // Ends a link that another takes the place of: uncounted at once, then closed.
  void displace(Client& client);
  void unregister(Client& client);
  void end_pending(Client& client);
  void remove(Client& client);

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer sweep_;
  asio::steady_timer accept_pause_;
  std::shared_ptr<const ServerCredentials> credentials_;
  ServerLimits limits_;
  bool stopped_ = false;

  // Every connection, in its handshake or authenticated; each knows its place.
  std::vector<std::shared_ptr<Client>> clients_;
  SourceSlots<Client*> pending_;
  SourceSlots<Client*> authenticated_;
  std::uint64_t next_serial_ = 0;
  HolderTable<Client> holders_;
  base::MemoryGiveBack memory_;
};

}  // namespace zor::relay
