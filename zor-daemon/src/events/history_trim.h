// The byte bound of a host's stream histories: what a pump does when the histories together
// hold more than the bound.
#pragma once

#include "zor/daemon/net_host_shared.h"

namespace zor::daemon {

// Brings the bytes held down to seven eighths of the bound, so that trimming runs once per few
// megabytes rather than once per chunk: first the oldest chunks of ended streams (oldest streams
// first), then the oldest chunks of the largest live histories, one history at a time down to
// the size of the next largest. Streams with back-pressure on keep their chunks; numbering is
// unchanged. Returns at once when another pump is already trimming. Called with no lock held.
void trim_stream_histories(NetHostShared& shared);

}  // namespace zor::daemon
