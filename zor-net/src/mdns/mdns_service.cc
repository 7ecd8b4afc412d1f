/*
 * Announces the endpoint's record on each joined link, answers queries for it, and looks up other
 * endpoints through a cache filled from received responses. Links, cache, waiters and timer belong
 * to one strand once start() has launched the receive loops and the schedule. A mutex guards the
 * closed flag, the prepared goodbyes and sending, so close() can act without waiting for the
 * strand. A datagram ends in absorb(), which wakes lookups by cancelling their timers, or in
 * answer(), which wakes the schedule the same way. close() says goodbye before stopping;
 * shutdown() only tears down, when the io_context is destroyed.
 */
#include "mdns/mdns_service.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "mdns/endpoint_record.h"
#include "mdns/status_line.h"

namespace zor::net::mdns {

namespace {

// A TTL above RFC 6762's longest recommended one (75 minutes) is held to it.
constexpr std::uint32_t kMaxTtl = 4500;

// Ties the services to their io_context: when it is destroyed, its services shut down first, and
// this one shuts down every live lookup service, so no socket or timer of one outlives it.
class ShutdownRegistry : public asio::execution_context::service {
 public:
  // asio finds a service in its context by this id, so each context has one registry.
  static asio::execution_context::id id;

  explicit ShutdownRegistry(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // The references are weak, so the registry keeps no service alive. Expired ones are swept on
  // each add, which keeps the list from growing with services long gone.
  void add(const std::shared_ptr<MdnsService>& service) {
    std::lock_guard lock(mutex_);
    std::erase_if(services_, [](const auto& weak) { return weak.expired(); });
    services_.push_back(service);
  }

 private:
  // The list is taken out under the lock and walked without it, so the registry's mutex is not
  // held while a service shuts down.
  void shutdown() override {
    std::vector<std::weak_ptr<MdnsService>> services;
    {
      std::lock_guard lock(mutex_);
      services.swap(services_);
    }
    for (auto& weak : services) {
      if (auto service = weak.lock()) service->shutdown();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<MdnsService>> services_;
};

asio::execution_context::id ShutdownRegistry::id;

std::string link_text(Family family, const std::string& name) {
  return std::string(family_name(family)) + " " + name;
}

// co_spawn calls this when the coroutine ends, with a null pointer after a normal end. Rethrowing
// gives access to the exception's type and text.
void report_escape(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    mdns_status_line("MDNS_TASK_FAIL", e.what());
  } catch (...) {
    mdns_status_line("MDNS_TASK_FAIL", "unknown exception");
  }
}

}  // namespace

// Returns null when no interface qualifies or no link could be joined. Otherwise the receive
// handlers and the schedule hold the service as well, so dropping the returned pointer does not
// stop it; close() does.
std::shared_ptr<MdnsService> MdnsService::start(const asio::any_io_executor& executor,
                                                const quic::PublicKeyBytes& key,
                                                std::vector<asio::ip::udp::endpoint> bound,
                                                MdnsOptions options) {
  // Must run before `bound` is moved into the service below.
  const std::vector<LinkPlan> plans = plan_links(bound, list_interfaces());
  if (plans.empty()) {
    mdns_status_line("MDNS_OFF",
                     "no interface that carries multicast holds an address of the endpoint; "
                     "local-network lookup off");
    return nullptr;
  }
  std::shared_ptr<MdnsService> service(
      new MdnsService(executor, key, std::move(bound), std::move(options)));
  for (Family family : {Family::kIpv4, Family::kIpv6}) {
    const bool wanted = std::any_of(plans.begin(), plans.end(), [family](const LinkPlan& p) {
      return family == Family::kIpv4 ? p.ipv4 : p.ipv6;
    });
    if (!wanted) continue;
    // One family failing leaves the other in use. A host that lacks the family altogether is
    // passed over without a status line.
    auto socket = MulticastSocket::open(*service->strand_, family);
    if (socket) {
      service->sockets_[static_cast<int>(family)] = std::move(*socket);
    } else if (!socket.error().family_missing()) {
      mdns_status_line("MDNS_SOCKET_FAIL",
                       std::string(family_name(family)) + ": " + socket.error().text());
    }
  }
  // Needs the sockets in place, since joining goes through them. No handler has been started yet,
  // so links_ can be touched outside the strand here.
  service->apply_plans(plans);
  if (service->links_.empty()) {
    mdns_status_line("MDNS_OFF", "no link could be joined; local-network lookup off");
    return nullptr;
  }
  service->timer_.emplace(*service->strand_);
  // Prepared before any handler starts, so that a close() straight after start() already has its
  // packets.
  service->publish_goodbyes();
  // After the sockets and the timer: services shut down newest first, so this one goes before
  // those it relies on.
  asio::use_service<ShutdownRegistry>(asio::query(executor, asio::execution::context)).add(service);

  // From here on links_ and the cache are touched by handlers, so even the first receive is set up
  // on the strand.
  asio::post(*service->strand_, [service] {
    for (Family family : {Family::kIpv4, Family::kIpv6}) {
      if (service->socket(family) != nullptr) service->receive_from(family);
    }
  });
  asio::co_spawn(*service->strand_, run_schedule(service), report_escape);
  return service;
}

// The bound endpoints are kept because each refresh plans the links anew from them.
MdnsService::MdnsService(const asio::any_io_executor& executor, const quic::PublicKeyBytes& key,
                         std::vector<asio::ip::udp::endpoint> bound, MdnsOptions options)
    : strand_(asio::make_strand(executor)),
      key_(key),
      bound_(std::move(bound)),
      options_(std::move(options)) {}

// Null when the family was not wanted or its socket failed to open.
MulticastSocket* MdnsService::socket(Family family) const {
  return sockets_[static_cast<int>(family)].get();
}

bool MdnsService::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Brings links_ into step with fresh plans. A plan covers one interface, a link one family on it,
// so an interface with both families can give two links. Callers run publish_goodbyes()
// afterwards, because the prepared goodbyes still describe the old links.
void MdnsService::apply_plans(const std::vector<LinkPlan>& plans) {
  std::erase_if(links_, [&](const Link& link) {
    return std::none_of(plans.begin(), plans.end(), [&](const LinkPlan& p) {
      return p.index == link.index && (link.family == Family::kIpv4 ? p.ipv4 : p.ipv6);
    });
  });
  // Interfaces that went away are forgotten, so the set stays as small as the host's.
  std::erase_if(failed_joins_, [&](const auto& failed) {
    return std::none_of(plans.begin(), plans.end(),
                        [&](const LinkPlan& p) { return p.index == failed.second; });
  });
  for (const auto& plan : plans) {
    for (Family family : {Family::kIpv4, Family::kIpv6}) {
      if (!(family == Family::kIpv4 ? plan.ipv4 : plan.ipv6)) continue;
      auto link = std::find_if(links_.begin(), links_.end(), [&](const Link& l) {
        return l.family == family && l.index == plan.index;
      });
      // A link that stays is updated in place, so its last multicast time, pending answer and
      // recent unicast queriers survive a refresh.
      if (link != links_.end()) {
        link->name = plan.name;
        link->addresses = plan.addresses;
        link->subnets = plan.subnets;
        continue;
      }
      MulticastSocket* s = socket(family);
      // A link is added only after this test and a successful join, so each entry in links_ has a
      // socket to send through.
      if (s == nullptr || failed_joins_.contains({family, plan.index})) continue;
      if (auto error = s->join(plan.index)) {
        // Not tried again while the interface stays.
        failed_joins_.insert({family, plan.index});
        mdns_status_line("MDNS_JOIN_FAIL", link_text(family, plan.name) + ": " + error.message());
        continue;
      }
      links_.push_back(Link{.family = family,
                            .index = plan.index,
                            .name = plan.name,
                            .addresses = plan.addresses,
                            .subnets = plan.subnets});
    }
  }
}

// close() runs outside the strand and cannot read links_, so the packets are made ahead of time.
// They are built before taking the lock, which then covers only the move.
void MdnsService::publish_goodbyes() {
  std::vector<Goodbye> goodbyes;
  for (const auto& link : links_) {
    goodbyes.push_back(
        Goodbye{link.family, link.index, announcement_packet(key_, link.addresses, 0)});
  }
  std::lock_guard lock(mutex_);
  goodbyes_ = std::move(goodbyes);
}

// Sends to the group when `to` is empty. The lock is held across the check and the send, so no
// announcement can slip out after the goodbye of a concurrent close(). A closed service reports no
// error, which callers take as success.
std::error_code MdnsService::send(Family family, unsigned index,
                                  std::span<const std::uint8_t> packet,
                                  const std::optional<asio::ip::udp::endpoint>& to) {
  std::lock_guard lock(mutex_);
  // After close() has said goodbye, nothing may announce the record again.
  if (closed_) return {};
  return to ? socket(family)->send_to(index, *to, packet) : socket(family)->send(index, packet);
}

// Counts as the link's answer to whatever was pending, hence the reset of answer_due.
void MdnsService::send_record(Link& link, Clock::time_point now) {
  const auto packet = announcement_packet(key_, link.addresses, kRecordTtl);
  const std::error_code error = send(link.family, link.index, packet);
  // Only the first failure of a run is reported; a success clears the flag, so a later failure is
  // reported again.
  if (error && !link.send_failing) {
    mdns_status_line("MDNS_SEND_FAIL", link_text(link.family, link.name) + ": " + error.message());
  }
  link.send_failing = static_cast<bool>(error);
  // Set after a failed send too, so a broken link is held to the same minimum gap.
  link.last_multicast = now;
  link.answer_due.reset();
}

// Leaves last_multicast alone, since the rest of the group has not seen this answer.
void MdnsService::send_record_to(const Link& link, const asio::ip::udp::endpoint& querier) {
  // A failure reaches one querier only, who asks again: not worth a status line.
  static_cast<void>(send(link.family, link.index,
                         announcement_packet(key_, link.addresses, kRecordTtl), querier));
}

// Errors are dropped because the lookup asks again by its schedule or gives up in time.
void MdnsService::send_query(const quic::PublicKeyBytes& key) {
  const auto packet = query_packet(key);
  for (const auto& link : links_) static_cast<void>(send(link.family, link.index, packet));
}

void MdnsService::receive_from(Family family) {
  socket(family)->async_wait_readable([self = shared_from_this(),
                                       family](const std::error_code& ec) {
    // closed() is tested before the socket is used, since shutdown() has then destroyed it.
    if (ec || self->closed()) return;
    const bool ok = self->socket(family)->receive(
        kReadsPerWake, [&](const Datagram& datagram) { self->on_datagram(family, datagram); });
    // Not waiting again ends the loop for this family only; the other family and all sending carry
    // on.
    if (!ok) {
      mdns_status_line("MDNS_SOCKET_FAIL",
                       std::string(family_name(family)) + ": receive failed; no longer listening");
      return;
    }
    // Registers the next wait and returns, so the calls do not nest.
    self->receive_from(family);
  });
}

void MdnsService::on_datagram(Family family, const Datagram& datagram) {
  // Responses from any other port are not multicast DNS (RFC 6762 section 11); queries from other
  // ports want unicast replies that this responder does not give.
  if (!datagram.to_group || datagram.from.port() != kMdnsPort) return;
  // The arrival interface picks the link, because addresses, subnets and answer times differ per
  // link. A datagram from an interface without a link is dropped.
  auto link = std::find_if(links_.begin(), links_.end(), [&](const Link& l) {
    return l.family == family && l.index == datagram.interface_index;
  });
  if (link == links_.end()) return;
  auto message = decode_dns_message(datagram.bytes);
  if (!message || message->opcode() != 0 || message->rcode() != 0) return;
  const auto now = Clock::now();
  if (message->is_response()) {
    absorb(*message, now);
  } else {
    answer(*link, *message, datagram.from, now);
  }
}

void MdnsService::absorb(const DnsMessage& response, Clock::time_point now) {
  for (auto& found : announcements_in(response)) {
    if (found.ttl == 0) {
      // The callback runs only when an entry was really removed, so a repeated goodbye stays
      // silent.
      if (cache_.erase(found.key) && options_.on_cache_change) {
        options_.on_cache_change(found.key, false);
      }
      continue;
    }
    // A live record without usable addresses does not replace an earlier entry.
    if (found.addresses.empty()) continue;
    // A ttl of 120 is kept, while 86400 becomes 4500.
    const auto ttl = std::chrono::seconds(std::min(found.ttl, kMaxTtl));
    cache_.put(found.key, std::move(found.addresses), now + ttl, now);
    if (options_.on_cache_change) options_.on_cache_change(found.key, true);
    // The cache is filled before the waiters wake, since they look there again. cancel() only
    // queues their resumption on the strand, so waiters_ does not change during this loop.
    for (Waiter* waiter : waiters_) {
      if (waiter->key == found.key) waiter->timer->cancel();
    }
  }
}

void MdnsService::answer(Link& link, const DnsMessage& query,
                         const asio::ip::udp::endpoint& querier, Clock::time_point now) {
  // Compared with this link's own record: a querier that lists other addresses as known still gets
  // an answer.
  if (!query_wants(query, key_, endpoint_record(key_, link.addresses, kRecordTtl))) return;
  // Order matters: take_unicast_answer() notes the querier as answered, so it may run only when
  // unicast was asked for, and its true result must be followed by the send.
  if (asks_unicast(query, key_) && take_unicast_answer(link, querier, now)) {
    send_record_to(link, querier);
    return;
  }
  const auto gap = options_.timing.min_multicast_gap;
  // Queries within the gap share one later answer. With a gap of 1 s and a multicast at 10.0 s,
  // queries at 10.3 s and 10.6 s are both met by one send due at 11.0 s.
  if (link.last_multicast && now - *link.last_multicast < gap) {
    if (!link.answer_due) {
      link.answer_due = *link.last_multicast + gap;
      // The schedule sleeps until an older due time; waking it makes it compute next_due() again.
      timer_->cancel();
    }
    return;
  }
  send_record(link, now);
}

// Decides whether this querier gets a reply of its own, and if so books it. False does not mean
// silence: answer() then falls back to the group.
bool MdnsService::take_unicast_answer(Link& link, const asio::ip::udp::endpoint& querier,
                                      Clock::time_point now) {
  const bool multicast_lately =
      link.last_multicast &&
      now - *link.last_multicast < options_.timing.unicast_if_multicast_within;
  // Without a recent multicast the group is due a fresh copy anyway. Queriers outside the link's
  // subnets get no direct reply.
  if (!multicast_lately || !on_link(querier.address(), link.subnets)) return false;
  const auto interval = options_.timing.unicast_answer_interval;
  // Clearing out old entries first frees room and leaves only queriers still within the interval,
  // so the test below needs no time check.
  std::erase_if(link.unicast_answers,
                [&](const UnicastAnswer& earlier) { return now - earlier.at >= interval; });
  const bool answered_lately = std::ranges::any_of(
      link.unicast_answers,
      [&](const UnicastAnswer& earlier) { return earlier.querier == querier.address(); });
  // With the list full, a newcomer is answered to the group rather than pushing out a querier
  // that could then be answered again at once.
  if (answered_lately || link.unicast_answers.size() >= kUnicastQueriers) return false;
  link.unicast_answers.push_back({querier.address(), now});
  return true;
}

// Sends what is due and changes the times that next_due() reads, so run_schedule calls the two in
// this order.
void MdnsService::do_due_work(Clock::time_point now) {
  if (now >= next_announce_) {
    // The first two announcements go out as planned at start; each refresh looks again.
    if (announcements_ >= 2) {
      // Addresses may have changed, so the goodbyes are rebuilt before the new record goes out.
      apply_plans(plan_links(bound_, list_interfaces()));
      publish_goodbyes();
    }
    for (auto& link : links_) send_record(link, now);
    ++announcements_;
    // The count is already raised: after the first announcement it is 1 and the short repeat
    // applies, from the second on the refresh interval.
    next_announce_ =
        now + (announcements_ < 2 ? options_.timing.announce_repeat : options_.timing.refresh);
  }
  // A link announced just above has no answer_due left, so it is not sent twice in one pass.
  for (auto& link : links_) {
    if (link.answer_due && now >= *link.answer_due) send_record(link, now);
  }
}

MdnsService::Clock::time_point MdnsService::next_due() const {
  Clock::time_point due = next_announce_;
  for (const auto& link : links_) {
    if (link.answer_due) due = std::min(due, *link.answer_due);
  }
  return due;
}

// `self` is held by the coroutine, which keeps the service alive until closed() is seen.
asio::awaitable<void> MdnsService::run_schedule(std::shared_ptr<MdnsService> self) {
  for (;;) {
    if (self->closed()) co_return;
    self->do_due_work(Clock::now());
    self->timer_->expires_at(self->next_due());
    std::error_code ec;
    // The error is ignored: expiry and cancel() both mean looking again at what is due. The
    // closed() test at the top comes before timer_ is touched.
    co_await self->timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// May be called off the strand. The strand is copied under the lock because shutdown() resets
// strand_; a closed service finds nothing.
asio::awaitable<std::vector<asio::ip::udp::endpoint>> MdnsService::lookup(
    quic::PublicKeyBytes key) {
  std::optional<Strand> strand;
  {
    std::lock_guard lock(mutex_);
    if (!closed_) strand = strand_;
  }
  if (!strand) co_return std::vector<asio::ip::udp::endpoint>{};
  auto found = co_await run_on_strand(*strand, lookup_on_strand(shared_from_this(), key));
  co_return found;
}

asio::awaitable<std::vector<asio::ip::udp::endpoint>> MdnsService::lookup_on_strand(
    std::shared_ptr<MdnsService> self, quic::PublicKeyBytes key) {
  // A cancellation ends the lookup with nothing found, never with an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto start = Clock::now();
  // The cache comes first, so a known key is found even with kMaxLookups others waiting.
  if (auto hit = self->cache_.find(key, start)) co_return std::move(*hit);
  if (self->closed() || self->waiters_.size() >= kMaxLookups) {
    co_return std::vector<asio::ip::udp::endpoint>{};
  }

  asio::steady_timer timer(*self->strand_);
  Waiter waiter{key, &timer};
  self->waiters_.push_back(&waiter);
  // waiters_ holds plain pointers into this coroutine's frame, so the entry must go on each way
  // out. Declared after `timer` and `waiter`, this guard is destroyed before them.
  struct Leave {
    MdnsService& service;
    Waiter* waiter;
    ~Leave() { std::erase(service.waiters_, waiter); }
  } leave{*self, &waiter};

  const auto& schedule = self->options_.timing.query_schedule;
  const auto give_up = start + self->options_.timing.give_up_after;
  std::size_t next_query = 0;
  for (;;) {
    const auto now = Clock::now();
    // The schedule holds ascending offsets from `start`. With 0, 1 and 3 s and a wake at 3.2 s
    // after only the first query, one query is sent and next_query moves from 1 to 3.
    if (next_query < schedule.size() && now >= start + schedule[next_query]) {
      self->send_query(key);
      // A query that fell behind (a busy strand) is not sent twice in a row.
      while (next_query < schedule.size() && now >= start + schedule[next_query]) ++next_query;
    }
    if (now >= give_up) co_return std::vector<asio::ip::udp::endpoint>{};
    auto wake = give_up;
    if (next_query < schedule.size()) wake = std::min(wake, start + schedule[next_query]);
    timer.expires_at(wake);
    std::error_code ec;
    // A wake can come from the timer, absorb(), stop_on_strand() or the caller's cancellation. The
    // error code does not tell them apart, so each is checked below.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation no longer throws here, so it has to be read from the state.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none || self->closed()) {
      co_return std::vector<asio::ip::udp::endpoint>{};
    }
    // On a miss the loop goes round again, to send the next query or give up.
    if (auto hit = self->cache_.find(key, Clock::now())) co_return std::move(*hit);
  }
}

// Does nothing on a second call. The goodbyes go straight to the sockets, as send() would take the
// same lock, and closed_ is set after them under that one lock, so they are the last packets out.
void MdnsService::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (const auto& goodbye : goodbyes_) {
      static_cast<void>(socket(goodbye.family)->send(goodbye.index, goodbye.packet));
    }
    closed_ = true;
  }
  // The timers and waiters belong to the strand, so stopping them is posted there.
  asio::post(*strand_, [self = shared_from_this()] { self->stop_on_strand(); });
}

// closed_ is already set, so the schedule and each lookup woken here see it and end.
void MdnsService::stop_on_strand() {
  timer_->cancel();
  for (Waiter* waiter : waiters_) waiter->timer->cancel();
  for (auto& s : sockets_) {
    if (s) s->close();
  }
}

// Runs while the io_context is being destroyed, so timer and sockets must go now, before the asio
// services they rely on, and no goodbye is sent. With closed_ set, a later close() or lookup()
// returns before using the members reset here.
void MdnsService::shutdown() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  timer_.reset();
  for (auto& s : sockets_) s.reset();
  strand_.reset();
}

}  // namespace zor::net::mdns
