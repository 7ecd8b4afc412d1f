// One of the relay's tables that others fill (connections in their handshake, authenticated
// links), shared by source (zor/base/source_key.h: an IPv4 address, an IPv6 /64 under its /48):
// a cap in all and one per source, and when the table is full a newcomer takes the slot of an
// entry of the source holding the most, provided it holds fewer itself (groups first, see
// zor/base/fair_share.h). Holding many slots, from one address or from many, then buys nobody
// the power to lock others out.
//
//   SourceSlots<Conn*> pending(1024, 32);
//   const auto room = pending.room_for(source);
//   if (room.refused) refuse();
//   if (room.from) drop(pending.entries(*room.from).front());   // which calls pending.remove
//   pending.add(source, conn);
//
// Not thread-safe.
#pragma once

#include <cstddef>
#include <list>
#include <optional>

#include "zor/base/fair_share.h"
#include "zor/base/source_key.h"

namespace zor::relay {

template <class Id>
class SourceSlots {
 public:
  SourceSlots(std::size_t cap, std::size_t per_source) : cap_(cap), per_source_(per_source) {}

  struct Room {
    // The source holds its share already, or the table is full of sources holding no more.
    bool refused = false;
    // When the table is full: the source one of whose entries must go first.
    std::optional<base::SourceKey> from;
  };

  Room room_for(const base::Source& source) const {
    if (table_.count(source.narrow) >= per_source_) return {true, {}};
    if (table_.size() < cap_) return {};
    auto from = table_.displaced_by(source);
    if (!from) return {true, {}};
    return {false, from};
  }

  void add(const base::Source& source, Id id) { table_.add(source, id); }
  // Nothing happens for an id not in the table.
  void remove(const Id& id) { table_.remove(id); }
  bool contains(const Id& id) const { return table_.contains(id); }
  std::size_t size() const { return table_.size(); }
  std::size_t count(const base::SourceKey& narrow) const { return table_.count(narrow); }
  // Oldest first.
  const std::list<Id>& entries(const base::SourceKey& narrow) const {
    return table_.entries(narrow);
  }

 private:
  std::size_t cap_;
  std::size_t per_source_;
  base::FairShare<Id> table_;
};

}  // namespace zor::relay
