// Who gets a slot of the relay's tables: a source holding its share is refused, a full table
// takes a newcomer in place of an entry of the source holding the most, never of one holding no
// more than the newcomer.
#include "source_slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor::relay {
namespace {

base::Source of(const std::string& text) { return base::source_of(asio::ip::make_address(text)); }

TEST(SourceSlotsTest, ASourceKeepsItsShareAndAFullTableMakesRoomForFewer) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, int>> holders;
    std::string newcomer;
    bool refused;
    std::optional<std::string> from;  // an address of the source that gives a slot
  };
  // A table of 8 in all, 4 from one source.
  const Row rows[] = {
      {"room", {{"10.0.0.1", 3}}, "10.0.0.1", false, std::nullopt},
      {"its own share is full", {{"10.0.0.1", 4}}, "10.0.0.1", true, std::nullopt},
      {"full: the largest gives",
       {{"10.0.0.1", 4}, {"10.0.0.2", 4}},
       "10.0.0.3",
       false,
       "10.0.0.1"},
      {"full: a smaller source takes from one of the largest",
       {{"10.0.0.1", 3}, {"10.0.0.2", 3}, {"10.0.0.3", 2}},
       "10.0.0.3",
       false,
       "10.0.0.1"},
      {"full of equals",
       {{"10.0.0.1", 2}, {"10.0.0.2", 2}, {"10.0.0.3", 2}, {"10.0.0.4", 2}},
       "10.0.0.4",
       true,
       std::nullopt},
      // Eight /64s of one /48 hold the table: a newcomer of another /48 takes from it.
      {"full: one /48 gives",
       {{"2001:db8:1:1::1", 1},
        {"2001:db8:1:2::1", 1},
        {"2001:db8:1:3::1", 1},
        {"2001:db8:1:4::1", 1},
        {"2001:db8:1:5::1", 1},
        {"2001:db8:1:6::1", 1},
        {"2001:db8:1:7::1", 1},
        {"2001:db8:1:8::1", 1}},
       "2001:db8:2::1",
       false,
       "2001:db8:1:8::1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SourceSlots<int> slots(8, 4);
    int id = 0;
    for (const auto& [address, count] : row.holders) {
      for (int i = 0; i < count; ++i) slots.add(of(address), id++);
    }
    const auto room = slots.room_for(of(row.newcomer));
    EXPECT_EQ(room.refused, row.refused);
    ASSERT_EQ(room.from.has_value(), row.from.has_value());
    // Which of equal /64s gives is the table's choice; its /48 is what counts.
    if (row.from) {
      EXPECT_EQ(slots.count(*room.from), slots.count(of(*row.from).narrow));
      EXPECT_FALSE(slots.entries(*room.from).empty());
    }
  }
}

}  // namespace
}  // namespace zor::relay
