// The links that hold each key, and which of them receives what a sender sends to the key.
//
//   HolderTable<Link> holders(4);                 // at most 4 links per key
//   if (Link* old = holders.oldest_if_full(key)) drop(*old);   // which calls holders.remove
//   holders.add(key, &link);                      // link.serial names it in the ranking
//   Link* to = holders.holder(key, sender_hash);  // per datagram: one lookup
//
// A key is held by a few links at once: a client that reconnects before its old link is noticed
// dead, or the members of one subnet serving its meet key. Beyond `max_links`, the newest link
// wins and the oldest goes, so a key's owner is never locked out by its own dead links and no
// key holds more than a few.
//
// Each key's senders are spread over kBuckets buckets by a hash of the sender's key (computed
// once, when the sender logs in). Each bucket's holder is the link that a keyed hash of the
// bucket and the link's serial ranks first (rendezvous hashing), chosen again whenever the key's
// set of links changes and never per datagram. So a sender's datagrams stay with one holder while
// the holders stay, a holder that joins takes only the buckets it now ranks first for, one that
// leaves hands only its own buckets to their next in rank, and nothing is remembered per pair.
//
// `Link` has a `std::uint64_t serial` that no other link ever had. Not thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_map>
#include <vector>

#include "zor/base/keyed_hash.h"
#include "zor/relay/frame.h"

namespace zor::relay {

template <class Link>
class HolderTable {
 public:
  static constexpr std::size_t kBuckets = 64;
  // A bucket names its holder by its place in the key's links.
  static constexpr std::size_t kMaxLinks = 255;

  explicit HolderTable(std::size_t max_links)
      : max_links_(std::clamp<std::size_t>(max_links, 1, kMaxLinks)) {}

  std::size_t max_links() const { return max_links_; }

  // The link that must go before `key` takes another one: its oldest, when it already has
  // max_links; otherwise none.
  Link* oldest_if_full(const Key& key) const {
    auto it = keys_.find(key);
    if (it == keys_.end() || it->second.links.size() < max_links_) return nullptr;
    return it->second.links.front();
  }

  // `link` becomes a holder of `key`, its newest. The key must have room (see oldest_if_full).
  void add(const Key& key, Link* link) {
    Holders& holders = keys_[key];
    holders.links.push_back(link);
    rank(holders);
  }

  // Nothing happens for a link that does not hold `key`.
  void remove(const Key& key, Link* link) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    auto& links = it->second.links;
    auto at = std::find(links.begin(), links.end(), link);
    if (at == links.end()) return;
    links.erase(at);
    if (links.empty()) {
      keys_.erase(it);
      return;
    }
    rank(it->second);
  }

  // The link that receives from a sender whose key hashes to `sender_hash`; none when nobody
  // holds `key`.
  Link* holder(const Key& key, std::uint64_t sender_hash) const {
    auto it = keys_.find(key);
    if (it == keys_.end()) return nullptr;
    const Holders& holders = it->second;
    if (holders.links.size() == 1) return holders.links.front();
    return holders.links[holders.bucket[sender_hash % kBuckets]];
  }

  // The links that hold `key`, oldest first.
  std::span<Link* const> links(const Key& key) const {
    auto it = keys_.find(key);
    if (it == keys_.end()) return {};
    return it->second.links;
  }
  std::size_t keys() const { return keys_.size(); }

 private:
  struct Holders {
    // Oldest first.
    std::vector<Link*> links;
    // Each bucket's holder, by its place in `links`; unused while one link holds the key.
    std::array<std::uint8_t, kBuckets> bucket{};
  };

  static void rank(Holders& holders) {
    if (holders.links.size() < 2) return;
    std::array<std::uint8_t, 2 * sizeof(std::uint64_t)> input;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::uint64_t bucket = b;
      std::memcpy(input.data() + sizeof(std::uint64_t), &bucket, sizeof bucket);
      std::uint64_t best_rank = 0;
      std::size_t best = 0;
      for (std::size_t i = 0; i < holders.links.size(); ++i) {
        const std::uint64_t serial = holders.links[i]->serial;
        std::memcpy(input.data(), &serial, sizeof serial);
        const std::uint64_t rank = base::keyed_hash(input);
        if (i == 0 || rank > best_rank) {
          best_rank = rank;
          best = i;
        }
      }
      holders.bucket[b] = static_cast<std::uint8_t>(best);
    }
  }

  std::size_t max_links_;
  std::unordered_map<Key, Holders, base::KeyedHash> keys_;
};

}  // namespace zor::relay
