/*
 * Chooses which relay paths an endpoint uses and bounds how many it keeps. create() checks the
 * entries and builds the home paths, start() opens their links, and paths_for() turns the URLs a
 * peer names into pinned paths, reusing a known path or making a visited one after make_room().
 * close() ends the links but keeps the paths; shutdown() also lets go of them. The two
 * EndpointCore methods at the end take datagrams from a path and let the replies leave in batches.
 */
#include "quic/relay/relay_set.h"

#include "quic/endpoint/endpoint_core.h"
#include "zor/relay/auth.h"

namespace zor::quic::detail {

namespace {

// Guards the bounds that create() copies into each new set; a set keeps its copy when they change
// later.
std::mutex bounds_mutex;
RelayBounds bounds_in_use;

Error invalid_entry(const std::string& url, const std::string& why) {
  return Error{ErrorCode::kInvalidArgument, "relay map entry \"" + url + "\": " + why};
}

}  // namespace

void set_relay_bounds_for_testing(const RelayBounds& bounds) {
  std::lock_guard lock(bounds_mutex);
  bounds_in_use = bounds;
}

Result<std::vector<CheckedRelay>> check_relays(const std::vector<RelayServer>& servers) {
  std::vector<CheckedRelay> out;
  for (const auto& server : servers) {
    auto url = relay::parse_relay_url(server.url);
    if (!url) return std::unexpected(invalid_entry(server.url, url.error().message()));
    auto trust = relay::ClientTrust::load(server.ca_file);
    if (!trust) return std::unexpected(invalid_entry(server.url, trust.error().message()));
    out.push_back({std::move(*url), std::move(*trust)});
  }
  return out;
}

Result<std::unique_ptr<RelaySet>> RelaySet::create(EndpointCore& core, const SecretKeyBytes& secret,
                                                   const std::vector<RelayServer>& servers) {
  std::unique_ptr<RelaySet> set(new RelaySet(core));
  {
    std::lock_guard lock(bounds_mutex);
    set->bounds_ = bounds_in_use;
  }
  if (relay::public_key_of(secret) != core.public_key()) {
    return std::unexpected(
        Error{ErrorCode::kInvalidArgument, "the relay key is not the endpoint's key"});
  }
  auto checked = check_relays(servers);
  if (!checked) return std::unexpected(checked.error());
  set->secret_ = std::make_shared<RelaySecret>();
  set->secret_->bytes = secret;
  for (auto& entry : *checked) {
    set->home_.push_back(std::make_shared<RelayPath>(core, set->next_index_++, std::move(entry.url),
                                                     std::move(entry.trust), set->secret_,
                                                     set->bounds_.stand_ins, true));
  }
  return set;
}

void RelaySet::start() {
  for (auto& path : home_) path->want();
}

void RelaySet::close() {
  for (auto& path : home_) path->close();
  for (auto& path : visited_) path->close();
}

void RelaySet::shutdown() {
  // The paths are sockets of the io_context that is going away: none may outlive it here.
  std::vector<std::shared_ptr<RelayPath>> home;
  {
    // The lock covers just the swap, so home_relay() on another thread sees either the full list
    // or an empty one and does not wait for the shutdowns.
    std::lock_guard lock(home_mutex_);
    home.swap(home_);
  }
  for (auto& path : home) path->shutdown();
  for (auto& path : visited_) path->shutdown();
  visited_.clear();
}

std::optional<std::string> RelaySet::home_relay() const {
  std::lock_guard lock(home_mutex_);
  for (const auto& path : home_) {
    if (path->home_up()) return path->url().text;
  }
  return std::nullopt;
}

std::vector<DialPath> RelaySet::paths_for(const std::vector<std::string>& urls) {
  std::vector<DialPath> out;
  // Held at once, so that making room for a later URL never closes an earlier one's path.
  auto add = [&](const std::shared_ptr<RelayPath>& path) {
    // Two URLs may name one relay; its path is then returned and pinned once.
    if (std::none_of(out.begin(), out.end(), [&](const DialPath& d) { return d.path == path; })) {
      out.push_back({path, path->pin()});
    }
  };
  if (urls.empty()) {
    for (const auto& path : home_) add(path);
    return out;
  }
  for (const auto& text : urls) {
    auto url = relay::parse_relay_url(text);
    if (!url) continue;
    std::shared_ptr<RelayPath> found;
    for (const auto& list : {&home_, &visited_}) {
      for (const auto& path : *list) {
        if (!found && path->url().same_relay(*url)) found = path;
      }
    }
    // Loaded when a visited path is first needed and shared by later ones. A failure is remembered
    // and not tried again, which leaves only the paths that exist already.
    if (!found && !system_trust_ && !system_trust_failed_) {
      auto trust = relay::ClientTrust::load("");
      if (trust) system_trust_ = std::move(*trust);
      system_trust_failed_ = !trust;
    }
    if (!found && system_trust_) {
      make_room();
      // make_room() frees nothing when every visited path is in use; this URL is then skipped and
      // the loop goes on with the next.
      if (visited_.size() < bounds_.visited) {
        found = std::make_shared<RelayPath>(core_, next_index_++, std::move(*url), system_trust_,
                                            secret_, bounds_.stand_ins, false);
        visited_.push_back(found);
      }
    }
    if (found) {
      found->touch();
      add(found);
    }
  }
  return out;
}

void RelaySet::make_room() {
  if (visited_.size() < bounds_.visited) return;
  // A relay that never answered carries no connection: its slot goes to the new one.
  auto oldest = visited_.end();
  // Of two unused paths last used 50 s and 10 s ago, the first goes; one in use is passed over
  // however old it is.
  for (auto it = visited_.begin(); it != visited_.end(); ++it) {
    if (!(*it)->in_use() &&
        (oldest == visited_.end() || (*it)->last_used() < (*oldest)->last_used())) {
      oldest = it;
    }
  }
  if (oldest == visited_.end()) return;
  (*oldest)->close();
  // run() holds a reference of its own, so a path whose link is still ending outlives this erase.
  visited_.erase(oldest);
}

// relay_peers is added up over home and visited paths, while relay_paths counts the visited ones
// only.
void RelaySet::count(EndpointStats& stats) const {
  for (const auto& list : {&home_, &visited_}) {
    for (const auto& path : *list) stats.relay_peers += path->remembered();
  }
  stats.relay_paths = visited_.size();
}

// --- the endpoint's side ---

void EndpointCore::receive_relayed(UdpSocket& path, std::span<std::uint8_t> data,
                                   const SockAddr& from, bool more) {
  auto self = shared_from_this();
  // Replies and wake-ups leave once the batch is handled, as after a socket read.
  draining_ = true;
  // After closing, the datagram is ignored, but the batch still gets its drain.
  if (!closed_) handle_datagram(path, data, from);
  if (!more) drain();
}

void EndpointCore::end_relayed_batch() {
  // read_loop() also calls this on its way out with no batch open; draining_ tells the two cases
  // apart.
  if (draining_) drain();
}

}  // namespace zor::quic::detail
