// The byte bound of a host's stream histories: which streams are live and which ended, and what
// a pump does when the histories together hold more than the bound.
//
//   add_stream(shared, stream_id, handle);          // at registration
//   ... if (shared.history_budget->wants_trim()) trim_stream_histories(shared); ...  // per chunk
//   end_stream(shared, entry);                      // once the pump has emitted the end
//
// Each takes `streams_mutex` and, inside it, stream entry mutexes; call them with no lock held.
#pragma once

#include <cstdint>
#include <memory>

#include "zor/daemon/host/net_host_shared.h"

namespace zor::daemon {

// Puts a new, live stream in the table.
void add_stream(NetHostShared& shared, std::uint64_t stream_id,
                std::shared_ptr<StreamHandle> handle);

// Moves the stream from the live to the ended ones and releases its sending half (which resets
// the direction the host never wrote on, as the record's going would). Both this and add_stream
// then drop the entries of the oldest ended streams (lowest identifiers) for as long as the
// entries take more than their share of the bound: each entry goes once, a few map operations
// per stream.
void end_stream(NetHostShared& shared, const std::shared_ptr<GuardedStreamEntry>& entry);

// Brings the bytes held down to seven eighths of the bound, so that trimming runs once per few
// megabytes rather than once per chunk: first the oldest chunks of ended streams (oldest streams
// first, each looked at until it is empty and then never again), then the oldest chunks of the
// largest live histories, one history at a time down to the size of the next largest. Streams
// with back-pressure on keep their chunks; numbering is unchanged. Returns at once when another
// pump is already trimming or nothing trimmable is left.
void trim_stream_histories(NetHostShared& shared);

}  // namespace zor::daemon
