/*
 * Checks that the event hub numbers events, keeps a bounded history and passes new events to its
 * subscriber. The tests push events, then look at the history directly or parse the frames that
 * came through a pipe.
 */
#include "zor/daemon/history/event_hub.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/capture.h"

namespace zor::daemon {
namespace {

using testing::PipeDrain;
using testing::split_frames;

constexpr std::string_view kRemoteId =
    "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

TEST(EventHubTest, EventsAreNumberedFromZeroAndKeptAsGiven) {
  EventHub hub(kEventHistoryCapacity);
  EXPECT_EQ(hub.seq(), 0u);
  hub.push_event("connected", 5, kRemoteId);
  hub.push_event("disconnected", 5, kRemoteId);
  EXPECT_EQ(hub.seq(), 2u);
  const NetPresenceEvent first{
      .seq = 0, .kind = "connected", .conn_id = 5, .remote_id_hex = std::string(kRemoteId)};
  const NetPresenceEvent second{
      .seq = 1, .kind = "disconnected", .conn_id = 5, .remote_id_hex = std::string(kRemoteId)};
  ASSERT_EQ(hub.history().size(), 2u);
  EXPECT_EQ(hub.history()[0], first);
  EXPECT_EQ(hub.history()[1], second);
}

TEST(EventHubTest, HistoryKeepsTheNewestCapacityEvents) {
  EventHub hub(kEventHistoryCapacity);
  for (std::uint64_t i = 0; i < kEventHistoryCapacity + 1; ++i) {
    hub.push_event("connected", i + 1, kRemoteId);
  }
  // 4097 events were numbered 0 to 4096, so one had to go: number 0. The front is now number 1,
  // whose connection id is 2 because ids start at 1 here.
  EXPECT_EQ(hub.seq(), 4097u);
  ASSERT_EQ(hub.history().size(), 4096u);
  EXPECT_EQ(hub.history().front().seq, 1u);
  EXPECT_EQ(hub.history().front().conn_id, 2u);
  EXPECT_EQ(hub.history().back().seq, 4096u);
}

TEST(EventHubTest, LateSubscriberGetsOnlyLaterEventsWithTheirOwnNumbers) {
  EventHub hub(2);
  hub.push_event("connected", 1, kRemoteId);
  hub.push_event("connected", 2, kRemoteId);
  hub.push_event("connected", 3, kRemoteId);
  PipeDrain drain;
  hub.attach_subscriber(SubscriberWriter::over_fd(drain.take_write_end()));
  // Events 0 to 2 came before the subscriber and are not replayed, although the history still
  // holds two of them. This one is number 3.
  hub.push_event("disconnected", 2, kRemoteId);
  // Takes the place of the pipe's writer, so that the pipe's write end can close once its frame is
  // out and the drain can reach the end.
  hub.attach_subscriber(SubscriberWriter::over_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));

  const auto bodies = split_frames(drain.finish());
  ASSERT_TRUE(bodies.has_value());
  ASSERT_EQ(bodies->size(), 1u);
  const auto payload = nlohmann::json::parse((*bodies)[0])["payload"];
  EXPECT_EQ(payload["seq"], 3);
  EXPECT_EQ(payload["kind"], "disconnected");
  EXPECT_EQ(payload["conn_id"], 2);
}

TEST(EventHubTest, FailedFrameWriteLeavesTheHistoryWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  EventHub hub(kEventHistoryCapacity);
  // The pipe has no reader left, so the writes fail; the history must not depend on them.
  hub.attach_subscriber(SubscriberWriter::over_fd(fds[1]));
  hub.push_event("connected", 1, kRemoteId);
  hub.push_event("disconnected", 1, kRemoteId);
  EXPECT_EQ(hub.seq(), 2u);
  ASSERT_EQ(hub.history().size(), 2u);
  EXPECT_EQ(hub.history()[1].kind, "disconnected");
}

}  // namespace
}  // namespace zor::daemon
