// The slots of a table that others fill (pending handshakes, a relay's clients), shared by
// source: it counts its entries per source at two levels (a source and the group above it, see
// source_key.h), keeps each source's entries oldest first, and says whose entry a newcomer takes
// when the table, or its group's share, is full.
//
// The rule: a newcomer takes a slot of the source that holds the most, provided it holds fewer
// itself. Between groups first (IPv6 /48s, relay links); when the newcomer's own group is among
// the largest, between the sources of that group. Holding many slots then buys nobody the power
// to lock others out, and holders of equal shares keep theirs.
//
//   FairShare<std::uint64_t> pending;
//   if (pending.size() >= cap) {
//     const auto victim = pending.oldest_displaced_by(source);
//     if (!victim) refuse();
//     close(*victim);                  // which calls pending.remove(*victim)
//   }
//   pending.add(source, id);
//
// Every operation is O(log n) in the number of sources. Not thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "zor/base/source_key.h"

namespace zor::base {

template <class Id, class IdHash = std::hash<Id>>
class FairShare {
 public:
  // `id` must not be in the table.
  void add(const Source& source, Id id) {
    auto& narrow = narrow_[source.narrow];
    narrow.push_back(id);
    entries_.emplace(id, Entry{source, std::prev(narrow.end())});
    Group& group = wide_[source.wide];
    if (group.count > 0) top_.erase({group.count, source.wide});
    ++group.count;
    top_.insert({group.count, source.wide});
    const std::size_t before = narrow.size() - 1;
    if (before > 0) group.by_count.erase({before, source.narrow});
    group.by_count.insert({before + 1, source.narrow});
  }

  // Nothing happens for an id not in the table.
  void remove(const Id& id) {
    auto found = entries_.find(id);
    if (found == entries_.end()) return;
    const Source source = found->second.source;
    auto narrow = narrow_.find(source.narrow);
    const std::size_t before = narrow->second.size();
    narrow->second.erase(found->second.at);
    entries_.erase(found);
    if (before == 1) narrow_.erase(narrow);
    auto group = wide_.find(source.wide);
    Group& g = group->second;
    g.by_count.erase({before, source.narrow});
    if (before > 1) g.by_count.insert({before - 1, source.narrow});
    top_.erase({g.count, source.wide});
    if (--g.count == 0) {
      wide_.erase(group);
    } else {
      top_.insert({g.count, source.wide});
    }
  }

  bool contains(const Id& id) const { return entries_.contains(id); }
  std::size_t size() const { return entries_.size(); }
  // Entries of a source (narrow) or of a group (wide).
  std::size_t count(const SourceKey& narrow) const {
    auto it = narrow_.find(narrow);
    return it == narrow_.end() ? 0 : it->second.size();
  }
  std::size_t group_count(const SourceKey& wide) const {
    auto it = wide_.find(wide);
    return it == wide_.end() ? 0 : it->second.count;
  }

  // The entries of a source, oldest first; empty for a source with none.
  const std::list<Id>& entries(const SourceKey& narrow) const {
    static const std::list<Id> kNone;
    auto it = narrow_.find(narrow);
    return it == narrow_.end() ? kNone : it->second;
  }

  // The source a newcomer from `source` takes a slot from when the table is full; none when the
  // newcomer holds no fewer than every other.
  std::optional<SourceKey> displaced_by(const Source& source) const {
    if (top_.empty()) return std::nullopt;
    const auto& [most, largest] = *top_.rbegin();
    if (group_count(source.wide) < most) return fullest_of(wide_.at(largest));
    return displaced_within_group(source);
  }

  // The same when only the newcomer's own group's share is full: a source of that group.
  std::optional<SourceKey> displaced_within_group(const Source& source) const {
    auto it = wide_.find(source.wide);
    if (it == wide_.end()) return std::nullopt;
    const SourceKey fullest = fullest_of(it->second);
    if (count(source.narrow) < count(fullest)) return fullest;
    return std::nullopt;
  }

  // The oldest entry of the source `displaced_by` names.
  std::optional<Id> oldest_displaced_by(const Source& source) const {
    return oldest_of(displaced_by(source));
  }
  std::optional<Id> oldest_displaced_within_group(const Source& source) const {
    return oldest_of(displaced_within_group(source));
  }

 private:
  struct Entry {
    Source source;
    typename std::list<Id>::iterator at;
  };
  // Sources ordered by how many entries they hold, the most last.
  using ByCount = std::set<std::pair<std::size_t, SourceKey>>;
  struct Group {
    std::size_t count = 0;
    ByCount by_count;
  };

  static SourceKey fullest_of(const Group& group) { return group.by_count.rbegin()->second; }

  std::optional<Id> oldest_of(const std::optional<SourceKey>& narrow) const {
    if (!narrow) return std::nullopt;
    return narrow_.at(*narrow).front();
  }

  std::unordered_map<Id, Entry, IdHash> entries_;
  std::unordered_map<SourceKey, std::list<Id>, SourceKeyHash> narrow_;
  std::unordered_map<SourceKey, Group, SourceKeyHash> wide_;
  ByCount top_;
};

}  // namespace zor::base
