#include "quic/relay/relay_path.h"

#include <sodium.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <variant>

#include "quic/endpoint/endpoint_core.h"
#include "zor/relay/client_handshake.h"

namespace zor::quic::detail {

using namespace asio::experimental::awaitable_operators;
using relay::FrameType;
using relay::LinkError;
using relay::LinkErrorCode;
using relay::LinkResult;

namespace {

// TCP, TLS and the answer together.
constexpr std::chrono::seconds kOpenLimit{10};
constexpr std::chrono::milliseconds kFirstBackOff{1000};
constexpr std::chrono::milliseconds kMaxBackOff{60'000};
// Frames waiting for the link: more while it is up (a burst of a fast connection) than while it
// is still opening (the first flights of a dial).
constexpr std::size_t kQueueUp = 1 << 20;
constexpr std::size_t kQueueOpening = 64 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
// Datagrams handled before their replies leave, like the reads of one socket wake-up.
constexpr std::size_t kRelayBatch = 16;

// One write per line, so that lines of several threads never mix.
void status_line(const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(2, line.data(), line.size());
}

std::chrono::milliseconds jittered(std::chrono::milliseconds d) {
  // A quarter either way, so endpoints that lost one relay together do not return together.
  const auto quarter = d.count() / 4;
  // For 1000 ms the quarter is 250: a draw from 0 to 500, less 250, gives a wait of 750 to 1250
  // ms. The extra 1 makes the upper end reachable, as randombytes_uniform excludes its bound.
  const auto offset =
      static_cast<std::int64_t>(randombytes_uniform(static_cast<std::uint32_t>(2 * quarter + 1))) -
      quarter;
  return std::chrono::milliseconds(d.count() + offset);
}

template <typename... T>
LinkResult<void> first_result(const std::variant<T...>& v) {
  return std::visit([](const auto& r) -> LinkResult<void> { return r; }, v);
}

}  // namespace

RelaySecret::~RelaySecret() { sodium_memzero(bytes.data(), bytes.size()); }

// Opens nothing; the link starts with want(). The timers sit behind pointers so that shutdown()
// can destroy them while the path is still referenced, hence the null tests elsewhere.
RelayPath::RelayPath(EndpointCore& core, std::uint32_t index, relay::RelayUrl url,
                     std::shared_ptr<const relay::ClientTrust> trust,
                     std::shared_ptr<const RelaySecret> secret, std::size_t max_stand_ins,
                     bool home)
    : UdpSocket(core.executor(), StandInTable::address(index, 0)),
      core_(core),
      url_(std::move(url)),
      trust_(std::move(trust)),
      secret_(std::move(secret)),
      home_(home),
      last_traffic_(std::chrono::steady_clock::now()),
      wake_(std::make_unique<asio::steady_timer>(core.executor())),
      pause_(std::make_unique<asio::steady_timer>(core.executor())),
      stand_ins_(index, max_stand_ins) {}

RelayPath::~RelayPath() = default;

UdpSocket::SendResult RelayPath::send(const SockAddr& to, std::span<const std::uint8_t> data,
                                      std::size_t segment) {
  const PublicKeyBytes* key = stand_ins_.key_of(to.to_endpoint());
  // A lost datagram, as on any path: recovery resends what mattered.
  if (key == nullptr || segment == 0) return SendResult::kSent;
  last_traffic_ = std::chrono::steady_clock::now();
  // One call may carry several datagrams laid end to end: 3000 bytes with a segment of 1200 become
  // frames of 1200, 1200 and 600. One too large for a frame is dropped, and the caller still sees
  // kSent.
  for (std::size_t off = 0; off < data.size(); off += segment) {
    const auto datagram = data.subspan(off, std::min(segment, data.size() - off));
    if (datagram.size() <= relay::kMaxDatagram) queue_frame(FrameType::kSend, *key, datagram);
  }
  return SendResult::kSent;
}

void RelayPath::async_wait_writable(std::function<void(const std::error_code&)> handler) {
  // send() never reports kBlocked, so nobody waits; answer at once if asked.
  core_.post([handler = std::move(handler)] { handler({}); });
}

// Only signals the end: the cancelled timers resume write_loop() or the back-off sleep, and run()
// then sees closed_, drops the link and returns.
void RelayPath::close() {
  closed_ = true;
  if (link_) link_->close();
  if (wake_) wake_->cancel();
  if (pause_) pause_->cancel();
  // Dials still waiting on the path learn at once that it is gone.
  events_.wake_all();
}

void RelayPath::shutdown() {
  closed_ = true;
  link_.reset();
  reader_.reset();
  wake_.reset();
  pause_.reset();
  queue_.clear();
}

void RelayPath::want() {
  last_traffic_ = std::chrono::steady_clock::now();
  // running_ allows one run() at a time; two would share link_, reader_ and queue_. The time above
  // is renewed in any case, which keeps a retrying visited path from giving up.
  if (running_ || closed_) return;
  running_ = true;
  asio::co_spawn(core_.executor(), run(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      status_line(std::string("relay link task failed: ") + ex.what());
    }
  });
}

std::optional<SockAddr> RelayPath::stand_in(const PublicKeyBytes& key) {
  return stand_ins_.make(key);
}

std::shared_ptr<void> RelayPath::hold(const SockAddr& remote) {
  const auto stand_in = remote.to_endpoint();
  if (stand_ins_.key_of(stand_in) == nullptr) return nullptr;
  stand_ins_.hold(stand_in);
  // The pointer is null, but its deleter still runs when the last copy goes, and that ends the
  // hold. The reference is weak, so a hold does not keep the path alive; pin() takes a strong one.
  return std::shared_ptr<void>(nullptr, [weak = weak_from_this(), stand_in](void*) {
    if (auto self = weak.lock()) self->stand_ins_.let_go(stand_in);
  });
}

std::shared_ptr<void> RelayPath::pin() {
  ++dials_;
  return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) { --self->dials_; });
}

std::optional<std::string> RelayPath::failure_for(const PublicKeyBytes& key) const {
  if (closed_) return "relay " + url_.text + ": the path was closed";
  if (stand_ins_.gone(key)) return "relay " + url_.text + ": the peer is not connected to it";
  // The state stays kDown through the back-off. While idle or connecting there is no verdict yet,
  // so the caller gets nothing and can wait on events().
  if (state_ == State::kDown) return "relay " + url_.text + ": " + last_error_;
  return std::nullopt;
}

void RelayPath::forget_gone(const PublicKeyBytes& key) { stand_ins_.forget_gone(key); }

void RelayPath::set_state(State state, const std::string& why) {
  if (state == State::kDown) last_error_ = why;
  if (state_ == state) return;
  state_ = state;
  up_snapshot_.store(state == State::kUp, std::memory_order_release);
  // What the relay said about absent keys holds only for the link it was said on.
  if (state != State::kUp) stand_ins_.forget_all_gone();
  events_.wake_all();
  if (!home_) return;
  if (state == State::kUp) {
    announced_down_ = false;
    status_line("RELAY_UP: " + url_.text);
  } else if (state == State::kDown && !announced_down_) {
    // Each failed retry goes through kConnecting back to kDown; the flag keeps that to one
    // RELAY_DOWN line until the link has been up again.
    announced_down_ = true;
    status_line("RELAY_DOWN: " + url_.text + ": " + why);
  }
}

void RelayPath::queue_frame(FrameType type, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> body) {
  // Frames are dropped while the link is down or idle. Those queued while connecting wait for
  // write_loop(), or go in drop_link() if the attempt fails.
  if (closed_ || (state_ != State::kUp && state_ != State::kConnecting)) return;
  queue_.set_max_bytes(state_ == State::kUp ? kQueueUp : kQueueOpening);
  const bool was_empty = queue_.empty();
  // write_loop() sleeps only on an empty queue, so only the first frame has to wake it.
  if (queue_.push(type, key, body) && was_empty && wake_) wake_->cancel();
}

void RelayPath::drop_link() {
  if (link_) link_->close();
  link_.reset();
  reader_.reset();
  queue_.clear();
}

asio::awaitable<void> RelayPath::sleep(std::chrono::milliseconds d) {
  if (!pause_) co_return;
  pause_->expires_after(d);
  std::error_code ec;
  co_await pause_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> RelayPath::run() {
  // The endpoint stays while its relay links run; closing it ends them.
  auto keep = shared_from_this();
  auto core = core_.shared_from_this();
  auto backoff = kFirstBackOff;
  while (!closed_) {
    set_state(State::kConnecting, {});
    asio::steady_timer limit(co_await asio::this_coro::executor, kOpenLimit);
    std::error_code limit_ec;
    // Whichever side finishes first cancels the other. Index 0 means open_link() returned, with or
    // without an error; otherwise the limit passed and the attempt counts as timed out.
    // drop_link() below clears a half-open link.
    auto opened = co_await (open_link() ||
                            limit.async_wait(asio::redirect_error(asio::use_awaitable, limit_ec)));
    LinkResult<void> ended =
        opened.index() == 0
            ? std::get<0>(opened)
            : LinkResult<void>(std::unexpected(LinkError{LinkErrorCode::kTimedOut, {}}));
    bool idle = false;
    if (ended && !closed_) {
      set_state(State::kUp, {});
      backoff = kFirstBackOff;
      ended = first_result(co_await (read_loop() || write_loop() || ping_loop()));
      idle = !home_ && std::chrono::steady_clock::now() - last_traffic_ >= kIdle;
    }
    drop_link();
    if (closed_) break;
    if (idle) {
      set_state(State::kIdle, {});
      break;
    }
    set_state(State::kDown, ended ? std::string("link ended") : ended.error().message());
    co_await sleep(jittered(backoff));
    // Failed attempts in a row wait 1, 2, 4, 8, 16, 32 and then 60 s before jitter, as 64 is cut
    // to the limit; a link that came up starts again at 1.
    backoff = std::min(backoff * 2, kMaxBackOff);
    // During back-off a visited path gives up once nothing was sent through it or asked of it for
    // kIdle. Leaving the loop clears running_, so a later want() starts afresh.
    if (!home_ && std::chrono::steady_clock::now() - last_traffic_ >= kIdle) {
      set_state(State::kIdle, {});
      break;
    }
  }
  running_ = false;
}

asio::awaitable<LinkResult<void>> RelayPath::open_link() {
  auto executor = co_await asio::this_coro::executor;
  std::error_code ec;
  std::vector<asio::ip::tcp::endpoint> targets;
  const auto literal = asio::ip::make_address(url_.host, ec);
  if (!ec) {
    targets.emplace_back(literal, url_.port);
  } else {
    asio::ip::tcp::resolver resolver(executor);
    auto found = co_await resolver.async_resolve(url_.host, std::to_string(url_.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return std::unexpected(LinkError{LinkErrorCode::kClosed, "resolve: " + ec.message()});
    for (const auto& entry : found) targets.push_back(entry.endpoint());
  }
  asio::ip::tcp::socket socket(executor);
  co_await asio::async_connect(socket, targets, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(LinkError{LinkErrorCode::kClosed, ec.message()});
  auto link = relay::TlsLink::client(std::move(socket), trust_, url_.host);
  if (!link) co_return std::unexpected(link.error());
  // Stored in the members before the handshake, so that close() can reach the link during it.
  // read_loop() goes on with the same reader, which keeps bytes that arrived right behind the
  // handshake.
  link_ = std::move(*link);
  reader_ = std::make_unique<relay::FrameReader>(relay::Sender::kRelay);
  co_return co_await relay::client_handshake(*link_, *reader_,
                                             relay::honest_answer(secret_->bytes));
}

asio::awaitable<LinkResult<void>> RelayPath::read_loop() {
  // Datagrams already read form one batch, whose replies leave together at its end. The batch
  // ends before any wait for more bytes, so no reply is held while nothing arrives.
  std::size_t batch = 0;
  for (;;) {
    if (closed_ || !link_) {
      core_.end_relayed_batch();
      co_return std::unexpected(LinkError{LinkErrorCode::kClosed, {}});
    }
    // The last datagram may have been passed on with `more` set because a frame was ready, and
    // that frame was, say, a ping. The batch is then still open and has to end before the wait.
    if (batch > 0 && !reader_->ready()) {
      core_.end_relayed_batch();
      batch = 0;
    }
    auto frame = co_await reader_->next(*link_);
    if (!frame) {
      core_.end_relayed_batch();
      co_return std::unexpected(frame.error());
    }
    last_traffic_ = std::chrono::steady_clock::now();
    switch (frame->type) {
      case FrameType::kReceive: {
        PublicKeyBytes key;
        std::copy(frame->key.begin(), frame->key.end(), key.begin());
        // The reader's own buffer; the endpoint may decrypt in place.
        std::span<std::uint8_t> datagram(const_cast<std::uint8_t*>(frame->body.data()),
                                         frame->body.size());
        auto from = stand_ins_.use(key);
        // A key without an entry gets one only for a datagram that starts a connection; others are
        // dropped, so stray traffic does not fill the table.
        if (!from && starts_connection(datagram)) from = stand_ins_.make(key);
        if (!from) break;
        // The 16th datagram makes the first test false and ends the batch even if more are ready,
        // which bounds how long replies are held.
        const bool more = ++batch < kRelayBatch && reader_->ready();
        core_.receive_relayed(*this, datagram, *from, more);
        if (!more) batch = 0;
        break;
      }
      case FrameType::kGone: {
        PublicKeyBytes key;
        std::copy(frame->key.begin(), frame->key.end(), key.begin());
        // Only a key we have a stand-in for can be waited on.
        if (stand_ins_.set_gone(key)) events_.wake_all();
        break;
      }
      case FrameType::kPing:
        queue_frame(FrameType::kPong, {}, frame->body);
        break;
      case FrameType::kPong:
        break;
      default:
        core_.end_relayed_batch();
        co_return std::unexpected(LinkError{LinkErrorCode::kUnexpectedFrame, {}});
    }
  }
}

asio::awaitable<LinkResult<void>> RelayPath::write_loop() {
  std::vector<std::uint8_t> batch;
  for (;;) {
    if (closed_ || !link_ || !wake_)
      co_return std::unexpected(LinkError{LinkErrorCode::kClosed, {}});
    if (queue_.empty()) {
      // The far deadline makes cancellation the normal wake-up, from queue_frame() or close(), so
      // the error is ignored and the loop tests everything again. No wake is lost between the
      // empty test and the wait, as nothing else runs on the strand until the coroutine suspends.
      wake_->expires_at(asio::steady_timer::time_point::max());
      std::error_code ec;
      co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    batch.clear();
    queue_.take(batch, kWriteBatch);
    if (auto ok = co_await link_->write_all(batch); !ok) co_return ok;
  }
}

asio::awaitable<LinkResult<void>> RelayPath::ping_loop() {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(kPing);
    std::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) co_return std::unexpected(LinkError{LinkErrorCode::kClosed, {}});
    if (!home_ && std::chrono::steady_clock::now() - last_traffic_ >= kIdle) {
      co_return std::unexpected(LinkError{LinkErrorCode::kClosed, "idle"});
    }
    std::array<std::uint8_t, relay::kPingSize> nonce;
    randombytes_buf(nonce.data(), nonce.size());
    queue_frame(FrameType::kPing, {}, nonce);
  }
}

}  // namespace zor::quic::detail
