/*
 * Checks how a stream entry numbers and keeps chunks, accounts for their memory, and sends them to
 * a subscriber with an optional trace. History tests inspect the entry directly, while output
 * tests read a pipe or captured stderr. Frames are written by pool threads, so output tests wait
 * for the writer, or let the entry go and drain the pipe, before they compare. The trace tests
 * also share process-wide state, which their fixture resets.
 */
#include "zor/daemon/history/stream_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "subscriber/wedge_trace.h"
#include "support/capture.h"
#include "zor/daemon/history/event_hub.h"
#include "zor/quic/memory/block.h"

namespace zor::daemon {
namespace {

using testing::PipeDrain;
using testing::split_frames;

// Low byte first, so that chunks differ for every i below 65536: 1 gives {1, 0} and 4096 gives {0,
// 16}.
std::vector<std::uint8_t> chunk_of(std::uint64_t i) {
  return {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
}

StreamEntry::Chunk numbered(std::uint64_t seq, const std::vector<std::uint8_t>& bytes) {
  return {seq, quic::Block::copy_of(bytes)};
}

TEST(StreamEntryTest, ChunksAreNumberedAndCopied) {
  StreamEntry entry(9, kStreamHistoryLimit);
  std::vector<std::uint8_t> chunk{1, 2, 3};
  entry.append_chunk(chunk);
  // Changed after the append, to show that the entry holds its own copy.
  chunk[0] = 0xff;
  // An empty chunk still takes a number and a place in the history.
  entry.append_chunk(std::vector<std::uint8_t>{});
  EXPECT_EQ(entry.stream_id(), 9u);
  EXPECT_EQ(entry.next_seq(), 2u);
  ASSERT_EQ(entry.history().size(), 2u);
  EXPECT_EQ(entry.history()[0], numbered(0, {1, 2, 3}));
  EXPECT_EQ(entry.history()[1], numbered(1, {}));
  EXPECT_FALSE(entry.ended());
}

TEST(StreamEntryTest, HistoryKeepsTheNewestLimitChunks) {
  StreamEntry entry(1, kStreamHistoryLimit);
  for (std::uint64_t i = 0; i < kStreamHistoryLimit + 1; ++i) entry.append_chunk(chunk_of(i));
  // Chunks 0 to 4096 were appended, one more than the limit, so only chunk 0 is gone. The next
  // number counts all appends, not the chunks kept.
  EXPECT_EQ(entry.next_seq(), 4097u);
  ASSERT_EQ(entry.history().size(), 4096u);
  EXPECT_EQ(entry.history().front(), numbered(1, chunk_of(1)));
  EXPECT_EQ(entry.history().back(), numbered(4096, chunk_of(4096)));
}

TEST(StreamEntryTest, BackpressureStopsTrimmingAndReportsRoom) {
  StreamEntry entry(1, 2);
  EXPECT_TRUE(entry.has_room());
  // The limit of 3 is above the history limit of 2, so the counts below show which of the two
  // rules is in force.
  entry.set_backpressure_limit(3);
  for (std::uint64_t i = 0; i < 2; ++i) entry.append_chunk(chunk_of(i));
  EXPECT_TRUE(entry.has_room());
  entry.append_chunk(chunk_of(2));
  EXPECT_FALSE(entry.has_room());
  // Accepted even without room: has_room only reports, and the appending side has to heed it. The
  // history grows to 4, past both limits.
  entry.append_chunk(chunk_of(3));
  EXPECT_EQ(entry.history().size(), 4u);
  EXPECT_EQ(entry.history().front().first, 0u);
  // Zero turns back-pressure off, and there is room again whatever the history holds.
  entry.set_backpressure_limit(0);
  EXPECT_TRUE(entry.has_room());
  entry.append_chunk(chunk_of(4));
  // The history limit of 2 applies again: of chunks 0 to 4 only 3 and 4 are left.
  ASSERT_EQ(entry.history().size(), 2u);
  EXPECT_EQ(entry.history().front().first, 3u);
}

TEST(StreamEntryTest, HeldBytesAreCountedInTheBudgetAndTrimmedOldestFirst) {
  auto budget = std::make_shared<HistoryBudget>(kStreamHistoryBytes);
  {
    StreamEntry entry(1, 3, budget);
    // The entry is charged for itself before it holds any chunk.
    EXPECT_EQ(budget->held(), kStreamEntryOverhead);
    for (std::uint64_t i = 0; i < 4; ++i) entry.append_chunk(std::vector<std::uint8_t>(100, 1));
    // The chunk limit dropped chunk 0; an empty chunk still costs its overhead.
    entry.append_chunk(std::vector<std::uint8_t>{});
    // Five appends under a limit of 3 leave chunks 2, 3 and 4: two of 100 bytes and the empty one.
    ASSERT_EQ(entry.history().size(), 3u);
    const std::size_t held = kStreamEntryOverhead + 2 * (100 + kChunkOverhead) + kChunkOverhead;
    EXPECT_EQ(entry.held_bytes(), held);
    EXPECT_EQ(budget->held(), held);

    // Whole chunks are dropped, so asking for 1 byte frees all of chunk 2, and the result includes
    // its overhead. Numbering goes on from 5 as before.
    EXPECT_EQ(entry.trim_oldest(1), 100 + kChunkOverhead);
    EXPECT_EQ(entry.history().front().first, 3u);
    EXPECT_EQ(entry.next_seq(), 5u);
    EXPECT_EQ(budget->held(), held - 100 - kChunkOverhead);

    // Back-pressure keeps its own rule: whoever set it takes chunks out.
    entry.set_backpressure_limit(8);
    EXPECT_EQ(entry.trim_oldest(1'000'000), 0u);
    entry.set_backpressure_limit(0);
    // Asking for more than is held frees what there is: chunk 3 with 100 bytes and chunk 4 with
    // none, each with its overhead.
    EXPECT_EQ(entry.trim_oldest(1'000'000), 100 + 2 * kChunkOverhead);
    EXPECT_TRUE(entry.history().empty());
    EXPECT_EQ(budget->held(), kStreamEntryOverhead);
  }
  // The entry's own charge is returned when it is destroyed, which is why it lives in an inner
  // scope.
  EXPECT_EQ(budget->held(), 0u);
}

// A block the QUIC layer filled is kept as it is, and its slot goes back to the pool both when
// the history drops it and when the entry itself goes, so that a host's next streams reuse the
// memory instead of faulting fresh pages in.
TEST(StreamEntryTest, KeptBlocksAreNotCopiedAndTheirSlotsGoBack) {
  constexpr std::size_t kBlocks = 8;
  // The pool is shared by the process, so the counts are compared with this starting value rather
  // than with zero.
  const std::size_t in_use_before = quic::pooled_blocks_in_use();
  std::vector<quic::Block> blocks;
  std::vector<const std::uint8_t*> filled;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(quic::Block::copy_of(
        std::vector<std::uint8_t>(quic::kStreamBlock, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(blocks.back().pooled());
    // The addresses are noted before the blocks move, so that equal addresses later prove the
    // bytes were not copied.
    filled.push_back(blocks.back().data());
  }
  EXPECT_EQ(quic::pooled_blocks_in_use(), in_use_before + kBlocks);
  {
    StreamEntry entry(1, kBlocks / 2);
    // Moved in, so the vector no longer holds the slots. Otherwise the count below could not fall
    // while the vector is alive.
    for (quic::Block& block : blocks) entry.append_chunk(std::move(block));
    ASSERT_EQ(entry.history().size(), kBlocks / 2);
    for (std::size_t i = 0; i < kBlocks / 2; ++i) {
      // With 8 blocks and a limit of 4, the history holds blocks 4 to 7, so its entry 0 is block
      // 4.
      EXPECT_EQ(entry.history()[i].second.data(), filled[kBlocks / 2 + i]);
    }
    EXPECT_EQ(quic::pooled_blocks_in_use(), in_use_before + kBlocks / 2);
    // Again one byte costs a whole block: 4 slots in use become 3, and the scope's end returns
    // those.
    EXPECT_EQ(entry.trim_oldest(1), quic::kStreamBlock + kChunkOverhead);
    EXPECT_EQ(quic::pooled_blocks_in_use(), in_use_before + kBlocks / 2 - 1);
  }
  EXPECT_EQ(quic::pooled_blocks_in_use(), in_use_before);
}

TEST(StreamEntryTest, EndOfStreamWithoutDataWritesOneEndFrame) {
  PipeDrain drain;
  {
    // The entry goes out of scope before the drain finishes, so that its writer can close the pipe
    // and the drain sees the end.
    StreamEntry entry(4, kStreamHistoryLimit);
    entry.attach_subscriber(SubscriberWriter::over_fd(drain.take_write_end()));
    entry.emit_stream_eof();
    EXPECT_TRUE(entry.ended());
    EXPECT_EQ(entry.next_seq(), 0u);
    EXPECT_TRUE(entry.history().empty());
  }
  EXPECT_EQ(
      drain.finish(),
      testing::frame_of(
          R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":4,"next_seq":0}})"));
}

TEST(StreamEntryTest, LateSubscriberGetsLaterChunksWithTheirOwnNumbers) {
  PipeDrain drain;
  {
    StreamEntry entry(2, kStreamHistoryLimit);
    // Numbered 0 but appended before there is a subscriber, so it is never sent; the first frame
    // carries seq 1.
    entry.append_chunk(chunk_of(0));
    entry.attach_subscriber(SubscriberWriter::over_fd(drain.take_write_end()));
    // One byte gives two Base64 digits and two pads: 0x61 splits into 24 and 16, which are Y and
    // Q.
    entry.append_chunk(std::vector<std::uint8_t>{'a'});
    entry.emit_stream_eof();
  }
  EXPECT_EQ(
      drain.finish(),
      testing::frame_of(
          R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":2,"seq":1,"data_b64":"YQ=="}})") +
          testing::frame_of(
              R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":2,"next_seq":2}})"));
}

// The trace switch and the live-send counter are process-wide: each test here sets both and
// puts the switch back off.
class WedgeTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::set_wedge_trace_for_testing(true);
    // Expected lines contain absolute counts, so each test has to start from zero.
    internal::reset_live_send_count_for_testing();
  }
  void TearDown() override { internal::set_wedge_trace_for_testing(false); }

  static SubscriberWriter dev_null() {
    return SubscriberWriter::over_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  }
};

TEST_F(WedgeTraceTest, EveryChunkWithoutSubscriberPrintsADropLine) {
  testing::StderrCapture capture;
  StreamEntry entry(3, kStreamHistoryLimit);
  entry.append_chunk(chunk_of(0));
  entry.append_chunk(chunk_of(1));
  entry.emit_stream_eof();
  // The end of the stream and an event without a subscriber print nothing: the drop line is for
  // stream chunks.
  EventHub hub(kEventHistoryCapacity);
  hub.push_event("connected", 1, "ab");
  EXPECT_EQ(capture.finish(),
            "WEDGE_TRACE c3-DROP: stream=3 append seq=0 but NO subscriber yet\n"
            "WEDGE_TRACE c3-DROP: stream=3 append seq=1 but NO subscriber yet\n");
}

TEST_F(WedgeTraceTest, SendsPrintTheFirstAndEvery256thAcrossStreams) {
  testing::StderrCapture capture;
  StreamEntry first(1, kStreamHistoryLimit);
  StreamEntry second(2, kStreamHistoryLimit);
  // This handle shares its queue with the copy given to the entry, so waiting on it covers the
  // frames the entry sends.
  const SubscriberWriter first_out = dev_null();
  const SubscriberWriter second_out = dev_null();
  first.attach_subscriber(first_out);
  second.attach_subscriber(second_out);
  // The lines come from the writers' own threads, once each frame was written: the first
  // writer is done before the second begins, so the lines come in one order.
  for (std::uint64_t i = 0; i < 300; ++i) first.append_chunk(chunk_of(i));
  first_out.wait_written();
  // The count runs on across streams: the first took 1 to 300, so this stream's seq 0 is 301 and
  // its seq 211 is 512, the next multiple of 256. The end frame adds no line.
  for (std::uint64_t i = 0; i < 212; ++i) second.append_chunk(chunk_of(i));
  second.emit_stream_eof();
  second_out.wait_written();
  EXPECT_EQ(capture.finish(),
            "WEDGE_TRACE c3: stream=1 live-send seq=0 count=1 write_ok=true\n"
            "WEDGE_TRACE c3: stream=1 live-send seq=255 count=256 write_ok=true\n"
            "WEDGE_TRACE c3: stream=2 live-send seq=211 count=512 write_ok=true\n");
}

TEST_F(WedgeTraceTest, EveryFailedSendIsPrintedAndCounted) {
  auto writer = std::make_unique<testing::ScriptedWriter>();
  writer->fail_write_call = 2;  // the third frame
  StreamEntry entry(6, kStreamHistoryLimit);
  const SubscriberWriter out(std::move(writer));
  entry.attach_subscriber(out);
  testing::StderrCapture capture;
  for (std::uint64_t i = 0; i < 4; ++i) entry.append_chunk(chunk_of(i));
  out.wait_written();
  // Count 3 is printed only because it failed; counts 2 and 4 succeeded and are silent. The fourth
  // frame is still written after the failure.
  EXPECT_EQ(capture.finish(),
            "WEDGE_TRACE c3: stream=6 live-send seq=0 count=1 write_ok=true\n"
            "WEDGE_TRACE c3: stream=6 live-send seq=2 count=3 write_ok=false\n");
  // A failed send does not take its chunk out of the history.
  EXPECT_EQ(entry.history().size(), 4u);
}

TEST_F(WedgeTraceTest, ClosedSubscriberPrintsFailedSends) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // With the read end closed every write fails, and each failure gets its line, whatever its
  // count.
  StreamEntry entry(8, kStreamHistoryLimit);
  const SubscriberWriter out = SubscriberWriter::over_fd(fds[1]);
  entry.attach_subscriber(out);
  testing::StderrCapture capture;
  entry.append_chunk(chunk_of(0));
  entry.append_chunk(chunk_of(1));
  out.wait_written();
  EXPECT_EQ(capture.finish(),
            "WEDGE_TRACE c3: stream=8 live-send seq=0 count=1 write_ok=false\n"
            "WEDGE_TRACE c3: stream=8 live-send seq=1 count=2 write_ok=false\n");
}

TEST_F(WedgeTraceTest, NothingIsPrintedOrCountedWhileTheTraceIsOff) {
  internal::set_wedge_trace_for_testing(false);
  testing::StderrCapture capture;
  StreamEntry dropped(1, kStreamHistoryLimit);
  dropped.append_chunk(chunk_of(0));
  StreamEntry sent(2, kStreamHistoryLimit);
  const SubscriberWriter out = dev_null();
  sent.attach_subscriber(out);
  sent.append_chunk(chunk_of(0));
  // Chunk 0 may still be waiting in the writer here, yet it must leave no line and no count: the
  // switch matters as it stood at the append. Chunk 1 therefore has count 1.
  internal::set_wedge_trace_for_testing(true);
  sent.append_chunk(chunk_of(1));
  out.wait_written();
  EXPECT_EQ(capture.finish(), "WEDGE_TRACE c3: stream=2 live-send seq=1 count=1 write_ok=true\n");
}

// The switch is read once per process, so each case runs in a fresh process.
TEST(WedgeTraceSwitchTest, EnvironmentIsReadOnceOnFirstUse) {
  // This style runs each case in a newly executed copy of the test program, where the switch has
  // not been read yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Set but empty counts as on, and the answer stays on after the variable is removed.
  EXPECT_EXIT(
      {
        ::setenv("ZOR_WEDGE_TRACE", "", 1);
        const bool first = internal::wedge_trace_enabled();
        ::unsetenv("ZOR_WEDGE_TRACE");
        std::exit(first && internal::wedge_trace_enabled() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The reverse: once read as off, setting the variable changes nothing.
  EXPECT_EXIT(
      {
        ::unsetenv("ZOR_WEDGE_TRACE");
        const bool first = internal::wedge_trace_enabled();
        ::setenv("ZOR_WEDGE_TRACE", "1", 1);
        std::exit(!first && !internal::wedge_trace_enabled() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zor::daemon
