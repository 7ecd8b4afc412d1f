/*
 * Connects to a peer by racing several attempts and keeping the first whose handshake is
 * confirmed. Direct addresses are dialled one after another, a stagger apart or as soon as an
 * attempt fails. Relays join after a head start, or once the direct attempts are exhausted. Each
 * wake runs `poll`, which re-examines the whole shared state, so timers only set a flag and wake
 * it. The other attempts are abandoned when one wins, on cancellation or when the endpoint closes.
 */
#include "quic/endpoint/connect_op.h"

#include <algorithm>

#include "quic/connection/handles.h"
#include "quic/endpoint/endpoint_core.h"
#include "quic/relay/relay_set.h"
#include "zor/quic/endpoint/address_text.h"

namespace zor::quic::detail {

namespace {

constexpr std::size_t kMaxAlpnLength = 31;

}  // namespace

// The state sits behind a shared pointer so that timer handlers can hold it weakly and find
// nothing once the operation is gone.
ConnectOp::ConnectOp(std::shared_ptr<EndpointCore> core, PeerAddress peer, std::string alpn)
    : core_(std::move(core)),
      peer_(std::move(peer)),
      alpn_(std::move(alpn)),
      state_(std::make_shared<State>()) {}

// Runs once, on the first poll, and returns a value only when the connection cannot even be tried.
std::optional<ConnectOp::Result> ConnectOp::start() {
  state_->started = true;
  if (alpn_.empty() || alpn_.size() > kMaxAlpnLength) {
    return std::unexpected(
        Error{ErrorCode::kInvalidArgument, "a protocol identifier must be 1 to 31 bytes"});
  }
  for (const auto& address : peer_.addresses) {
    // Keeps the peer's order but skips duplicates and addresses for which the endpoint has no
    // socket.
    if (core_->socket_for(address) != nullptr &&
        std::find(state_->addresses.begin(), state_->addresses.end(), address) ==
            state_->addresses.end()) {
      state_->addresses.push_back(address);
    }
  }
  if (RelaySet* relays = core_->relays()) {
    if (!peer_.relays.empty()) {
      // Relays named by the peer are kept beside its direct addresses. If it names none, an empty
      // list is passed, and only when no direct address is usable.
      state_->relays = relays->paths_for(peer_.relays);
    } else if (state_->addresses.empty()) {
      state_->relays = relays->paths_for({});
    }
  }
  if (state_->addresses.empty() && state_->relays.empty()) {
    return std::unexpected(
        Error{ErrorCode::kNoAddress, peer_.addresses.empty()
                                         ? "the peer has no address"
                                         : "no peer address matches a bound address family"});
  }
  // Must exist before `start_next`, which arms it for the following address.
  state_->timer = std::make_unique<asio::steady_timer>(core_->executor());
  if (!state_->addresses.empty()) start_next();
  if (state_->relays.empty()) return std::nullopt;
  if (state_->addresses.empty()) {
    start_relays();
    return std::nullopt;
  }
  state_->relay_timer = std::make_unique<asio::steady_timer>(core_->executor());
  state_->relay_timer->expires_after(kRelayHeadStart);
  state_->relay_timer->async_wait([weak = std::weak_ptr<State>(state_)](const std::error_code& ec) {
    // An error here means the wait was cancelled, for example because the timer was reset.
    if (ec) return;
    if (auto st = weak.lock()) {
      st->relays_due = true;
      st->timer_waiters.wake_all();
    }
  });
  return std::nullopt;
}

void ConnectOp::start_relays() {
  State& st = *state_;
  // Set even if every dial below fails, so that `poll` can tell there is nothing left to try.
  st.relays_started = true;
  st.relay_timer.reset();
  for (const auto& [path, pin] : st.relays) {
    path->want();
    path->forget_gone(peer_.key);
    auto stand_in = path->stand_in(peer_.key);
    if (!stand_in) {
      st.last_failure = "relay " + path->url().text + ": too many peers on this relay";
      continue;
    }
    auto conn = core_->dial(*path, stand_in->to_endpoint(), peer_.key, alpn_);
    if (!conn) {
      st.last_failure = "relay " + path->url().text + ": " + conn.error();
      continue;
    }
    // The raw pointer is read before the next line moves the connection away. It serves only as an
    // identity to find the attempt again.
    st.relayed.emplace_back(conn->get(), path.get());
    st.attempts.push_back(std::move(*conn));
  }
}

// Gives up relayed attempts as soon as their relay reports a failure for this peer, instead of
// waiting for the handshake to fail.
void ConnectOp::drop_unreachable_relayed() {
  State& st = *state_;
  for (auto it = st.relayed.begin(); it != st.relayed.end();) {
    auto why = it->second->failure_for(peer_.key);
    auto attempt = std::find_if(st.attempts.begin(), st.attempts.end(),
                                [&](const auto& a) { return a.get() == it->first; });
    if (attempt == st.attempts.end() || why) {
      if (attempt != st.attempts.end()) {
        // `why` is set here: with the attempt found, only the second half of the condition can
        // have been true.
        st.last_failure = *why;
        (*attempt)->abandon();
        st.attempts.erase(attempt);
      }
      it = st.relayed.erase(it);
      continue;
    }
    ++it;
  }
}

void ConnectOp::start_next() {
  State& st = *state_;
  st.next_due = false;
  // A dial that fails at once moves straight on to the next address. With A, B and C, if A fails
  // here, B is started and C waits for the timer or for B to fail.
  while (st.next < st.addresses.size()) {
    const auto& address = st.addresses[st.next++];
    auto conn = core_->dial(*core_->socket_for(address), address, peer_.key, alpn_);
    if (conn) {
      st.attempts.push_back(std::move(*conn));
      break;
    }
    st.last_failure = format_endpoint(address) + ": " + conn.error();
  }
  if (st.next >= st.addresses.size()) return;
  // A new expiry cancels a wait still pending, so a dial brought forward by a failure starts a
  // full stagger again.
  st.timer->expires_after(kStagger);
  st.timer->async_wait([weak = std::weak_ptr<State>(state_)](const std::error_code& ec) {
    if (ec) return;
    if (auto st = weak.lock()) {
      st->next_due = true;
      st->timer_waiters.wake_all();
    }
  });
}

std::optional<ConnectOp::Result> ConnectOp::poll(Pending& self) {
  if (core_->closed()) {
    abandon_all(nullptr);
    return std::unexpected(Error{ErrorCode::kEndpointClosed, {}});
  }
  if (!state_->started) {
    if (auto done = start()) return done;
  }
  State& st = *state_;
  for (const auto& attempt : st.attempts) {
    if (attempt->open() && attempt->handshake_confirmed()) {
      // The copy keeps the connection alive while `abandon_all` empties the list that `attempt`
      // refers into.
      auto winner = attempt;
      abandon_all(winner.get());
      return HandleAccess::connection(std::move(winner));
    }
  }
  drop_unreachable_relayed();
  // A failed attempt makes way for the next address at once.
  std::erase_if(st.attempts, [&st](const auto& attempt) {
    if (attempt->open()) return false;
    st.last_failure = attempt->failure();
    st.next_due = true;
    return true;
  });
  // Entries without an attempt must go before new dials, as a later connection could be allocated
  // at the same address and match the old pointer.
  std::erase_if(st.relayed, [&](const auto& r) {
    return std::none_of(st.attempts.begin(), st.attempts.end(),
                        [&](const auto& a) { return a.get() == r.first; });
  });
  if (st.next_due && st.next < st.addresses.size()) start_next();
  // Until the relays start, every attempt is a direct one, so an empty list means that all of them
  // failed.
  const bool direct_done = st.next >= st.addresses.size() && st.attempts.empty();
  if (!st.relays.empty() && !st.relays_started && (st.relays_due || direct_done)) {
    start_relays();
    // A relay that already reports a failure is dropped now, so the check below can end the
    // operation in this same poll.
    drop_unreachable_relayed();
  }
  if (st.attempts.empty() && st.next >= st.addresses.size() &&
      (st.relays.empty() || st.relays_started)) {
    st.timer.reset();
    st.relay_timer.reset();
    // Only the most recent failure is reported, whichever path it came from.
    return std::unexpected(Error{ErrorCode::kHandshakeFailed, st.last_failure});
  }
  for (const auto& attempt : st.attempts) self.wait_on(attempt->events());
  for (const auto& relay : st.relays) self.wait_on(relay.path->events());
  self.wait_on(st.timer_waiters);
  return std::nullopt;
}

ConnectOp::Result ConnectOp::cancel() {
  abandon_all(nullptr);
  return std::unexpected(Error{ErrorCode::kCancelled, {}});
}

void ConnectOp::abandon_all(const ConnImpl* keep) {
  // The list is moved out and the state cleared first, so nothing reached from `abandon` finds it
  // half emptied. A null `keep` abandons every attempt.
  auto attempts = std::move(state_->attempts);
  state_->attempts.clear();
  state_->relayed.clear();
  state_->timer.reset();
  state_->relay_timer.reset();
  for (auto& attempt : attempts) {
    if (attempt.get() != keep) attempt->abandon();
  }
}

}  // namespace zor::quic::detail
