// The threads that write for every subscriber of the process: a few lanes, each a thread that
// polls the descriptors of its subscribers. A lane's thread runs while the lane has subscribers
// and ends with the last of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace zor::daemon::internal {

class SubscriberQueue;

// A new subscriber's lane: the one with fewest subscribers. Starts the lane's thread when it has
// none; throws std::system_error when it cannot.
std::size_t join_writer_lane();
void leave_writer_lane(std::size_t lane);
// Hands a queue that has frames to its lane's thread.
void schedule_on_writer_lane(std::shared_ptr<SubscriberQueue> queue);

// How long a writer may go without completing a frame while it has one to write.
std::chrono::milliseconds writer_stall_bound();
void set_writer_stall_bound(std::chrono::milliseconds bound);

}  // namespace zor::daemon::internal
